import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { App } from './App';
import { reset_launch_for_tests } from './launch';
import { notices } from './notices';
import { recording_state } from './recording';
import { route } from './routes';
import { install_scripted, fail } from '../test/scripted_channel';
import { a11y_faults } from '../test/axe';
import { recording_started } from '../places/recording/recording.fixture';
import { NOTIFICATION_TEXTS } from './desktop_notifications';
import { FRAME_ANSWERS } from './frame.fixture';
import { held_audio_quit_text, quit_blocked_text } from './QuitBanner';
import type { QuitBlocked } from '../bridge/events';


function backend(script: Record<string, unknown> = {}) {
  return install_scripted({
    ...FRAME_ANSWERS,
    save_onboarding_status_cmd: null,
    ...script,
  });
}

beforeEach(() => {
  reset_launch_for_tests();
  recording_state.value = 'idle';
  notices.value = [];
  route.value = { place: 'meetings' };
});

describe('the launch', () => {
  it('on a first launch makes the database and starts the onboarding only after the event', async () => {
    const channel = backend({ check_first_launch: true, get_onboarding_status: null, initialize_fresh_database: null });
    render(<App />);
    fireEvent.click(await screen.findByRole('button', { name: 'Start with a new database' }));
    await waitFor(() => expect(channel.called('initialize_fresh_database')).toHaveLength(1));
    expect(channel.commands()).not.toContain('get_onboarding_status');

    channel.emit('database-initialized', null);
    expect(await screen.findByRole('heading', { name: 'Welcome' })).toBeTruthy();
  });

  it('shows the answer of a failed fresh database where the button is', async () => {
    backend({ check_first_launch: true, initialize_fresh_database: fail('Failed to initialize database: disk full') });
    render(<App />);
    fireEvent.click(await screen.findByRole('button', { name: 'Start with a new database' }));
    expect((await screen.findByRole('alert')).textContent).toContain('Failed to initialize database: disk full');
  });

  it('imports a database the user picks, through detection of its file', async () => {
    const channel = backend({
      check_first_launch: true,
      select_legacy_database_path: '/home/u/old',
      detect_legacy_database: '/home/u/old/corvane_meetings.sqlite',
      import_and_initialize_database: null,
    });
    render(<App />);
    fireEvent.click(await screen.findByRole('button', { name: 'Choose an earlier database…' }));
    await waitFor(() =>
      expect(channel.called('import_and_initialize_database')).toEqual([
        { legacyDbPath: '/home/u/old/corvane_meetings.sqlite' },
      ]),
    );
    expect(channel.called('detect_legacy_database')).toEqual([{ selectedPath: '/home/u/old' }]);
  });

  it('offers an older edition found without asking, and shows a models copy failure', async () => {
    const channel = backend({
      check_first_launch: true,
      check_halvy_edition_database: { exists: true, size: 2048 },
      get_halvy_edition_database_path: '/home/u/halvy/corvane_meetings.sqlite',
      check_halvy_edition_models: { exists: true, model_count: 3 },
      import_and_initialize_database: null,
    });
    render(<App />);
    expect(await screen.findByText(/corvane_meetings\.sqlite \(.*\), with 3 model file\(s\)\./)).toBeTruthy();
    fireEvent.click(await screen.findByRole('button', { name: 'Import from the Halvy edition' }));
    await waitFor(() => expect(channel.called('import_and_initialize_database')).toHaveLength(1));
    channel.emit('model-migration-error', { error: 'copy failed: no space' });
    channel.emit('database-initialized', null);
    // Still there once the database is ready and the first-launch place is gone.
    await screen.findByRole('heading', { name: 'Meetings' });
    expect(screen.getByRole('log', { name: 'Notices' }).textContent).toContain(
      'The models of the earlier installation were not copied: copy failed: no space',
    );
  });

  it('with onboarding done goes straight to the meetings and follows a meeting link', async () => {
    const channel = backend({
      api_get_meetings: [{ id: 'm-2', title: 'Standup', created_at: '2026-12-01T10:00:00Z', duration_seconds: 65 }],
    });
    render(<App />);
    expect(await screen.findByText('Standup')).toBeTruthy();
    expect(channel.called('deeplink_drain_launch_links')).toEqual([{ channel: 'app' }]);
    channel.emit('deeplink-open-meeting', 'm-2');
    await waitFor(() => expect(window.location.hash).toBe('#/meeting/m-2'));
    // A link's segment arrives percent-encoded: the meeting is the decoded id.
    channel.emit('deeplink-open-meeting', 'm%20x');
    await waitFor(() => expect(window.location.hash).toBe('#/meeting/m%20x'));
  });

  it("shows the backend's recording notices and takes them back when it says so", async () => {
    const channel = backend();
    render(<App />);
    await screen.findByRole('heading', { name: 'Meetings' });
    const notice = { code: 'system_audio_permission_denied', severity: 'warn', track: 'system', detail: null };
    channel.emit('recording-notice', { ...notice, reason: 'Only your mic is being recorded.' });
    channel.emit('recording-notice', { ...notice, code: 'audio_folder_unwritable', track: null, reason: 'Cannot write.' });
    const area = screen.getByRole('log', { name: 'Notices' });
    await waitFor(() => expect(area.textContent).toContain('Only your mic is being recorded.'));
    channel.emit('recording-notice-retract', { code: 'system_audio_permission_denied', track: 'system' });
    await waitFor(() => expect(area.textContent).not.toContain('Only your mic'));
    expect(area.textContent).toContain('Cannot write.');
  });

  it('hands the language kept from an earlier run to the backend, which starts every run with "auto"', async () => {
    window.localStorage.setItem('corvane.language', 'de');
    const channel = backend({ get_language_preference: 'auto', set_language_preference: null });
    render(<App />);
    await waitFor(() => expect(channel.called('set_language_preference')).toEqual([{ language: 'de' }]));
    window.localStorage.clear();
  });

  it('asks before a link starts a recording', async () => {
    const channel = backend({ start_recording_with_devices_and_meeting: null });
    render(<App />);
    // The frame listens once it has asked for the parked launch links.
    await waitFor(() => expect(channel.called('deeplink_drain_launch_links')).toHaveLength(1));
    channel.emit('deeplink-record-request', 'start');
    const ask = await screen.findByRole('alertdialog', { name: 'Recording request from a link' });
    expect(channel.commands()).not.toContain('start_recording_with_devices_and_meeting');
    fireEvent.click(within(ask).getByRole('button', { name: 'Start recording' }));
    await waitFor(() => expect(channel.called('start_recording_with_devices_and_meeting')[0]).toMatchObject({ origin: 'deep_link' }));
  });

  it('offers "Quit anyway" when a quit is refused', async () => {
    const channel = backend({ force_quit_app: null });
    render(<App />);
    await screen.findByRole('heading', { name: 'Meetings' });
    channel.emit('quit-blocked-by-active-work', { has_recording: true, active_job_count: 2, has_transfer: false, transfer_kind: null, held_audio: [], held_audio_in_memory_s: 0, held_audio_rebuilt: true });
    expect((await screen.findByText(/Still in progress/)).textContent).toBe(
      'Still in progress: a recording, 2 background jobs. Quitting anyway stops the recording and keeps its audio, ' +
        'without the transcript of what was said last.',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Quit anyway' }));
    await waitFor(() => expect(channel.called('force_quit_app')).toHaveLength(1));
    expect(channel.commands()).not.toContain('stop_recording');
  });

  it.each([
    [{ has_recording: false, active_job_count: 1, has_transfer: false, transfer_kind: null, held_audio: [], held_audio_in_memory_s: 0, held_audio_rebuilt: true }, 'Still in progress: 1 background job.'],
    [{ has_recording: true, active_job_count: 3, has_transfer: true, transfer_kind: 'transfer', held_audio: [], held_audio_in_memory_s: 0, held_audio_rebuilt: true }, 'Still in progress: a recording, 3 background jobs, a recordings operation (transfer).'],
    [{ has_recording: false, active_job_count: 0, has_transfer: false, transfer_kind: null, held_audio: ['Plan'], held_audio_in_memory_s: 0, held_audio_rebuilt: true }, 'Still in progress: the audio of "Plan" waiting for room on the disk.'],
    [{ has_recording: true, active_job_count: 0, has_transfer: false, transfer_kind: null, held_audio: ['Plan', 'Standup', 'Review'], held_audio_in_memory_s: 0, held_audio_rebuilt: true }, 'Still in progress: a recording, the audio of "Plan", "Standup" and "Review" waiting for room on the disk.'],
  ] as [QuitBlocked, string][])('says what a refused quit waits for: %o', (blocked, words) => {
    expect(quit_blocked_text(blocked)).toBe(words);
  });

  it('names the audio held for room on the disk and what quitting anyway loses', async () => {
    const channel = backend({ force_quit_app: null });
    render(<App />);
    await screen.findByRole('heading', { name: 'Meetings' });
    channel.emit('quit-blocked-by-active-work', { has_recording: false, active_job_count: 0, has_transfer: false, transfer_kind: null, held_audio: ['Plan'], held_audio_in_memory_s: 12.3, held_audio_rebuilt: true });
    const ask = await screen.findByRole('alertdialog', { name: 'Quit while work is running?' });
    expect(ask.querySelector('p')?.textContent).toBe(
      'Still in progress: the audio of "Plan" waiting for room on the disk. Quitting anyway loses 12.3 s of it, held ' +
        'only in memory; whatever of it is already on the disk, Corvane rebuilds it the next time it opens.',
    );
    expect(within(ask).queryByRole('button', { name: 'Stop recording and quit' })).toBeNull();
    fireEvent.click(within(ask).getByRole('button', { name: 'Quit anyway' }));
    await waitFor(() => expect(channel.called('force_quit_app')).toHaveLength(1));
  });

  it.each([
    [0, true, 'Quitting anyway loses none of it: all of it is on the disk, and Corvane rebuilds it the next time it opens.'],
    [0, false, 'Quitting anyway loses none of it: all of it is on the disk, and it stays in its meeting folder.'],
    [40.44, true, 'Quitting anyway loses 40.4 s of it, held only in memory; whatever of it is already on the disk, Corvane rebuilds it the next time it opens.'],
    [185.2, false, 'Quitting anyway loses 3 min 5 s of it, held only in memory; whatever of it is already on the disk, it stays in its meeting folder.'],
  ] as [number, boolean, string][])('says what a quit loses of held audio: %s s in memory, rebuilt %s', (in_memory, rebuilt, words) => {
    const blocked: QuitBlocked = { has_recording: false, active_job_count: 0, has_transfer: false, transfer_kind: null, held_audio: ['Plan'], held_audio_in_memory_s: in_memory, held_audio_rebuilt: rebuilt };
    expect(held_audio_quit_text(blocked)).toBe(words);
  });

  it('stops the recording before it quits, and keeps running when the stop fails', async () => {
    let finish_stop: (answer: unknown) => void = () => {};
    const channel = backend({
      is_recording: false,
      force_quit_app: null,
      get_database_directory: '/data',
      stop_recording: () => new Promise((resolve) => (finish_stop = resolve)),
    });
    render(<App />);
    await screen.findByRole('heading', { name: 'Meetings' });
    await waitFor(() => expect(channel.called('is_recording')).toHaveLength(1));
    // The recording began where the page did not hear it: the banner's stop asks the backend first.
    channel.answer('is_recording', true);
    channel.emit('quit-blocked-by-active-work', { has_recording: true, active_job_count: 0, has_transfer: false, transfer_kind: null, held_audio: [], held_audio_in_memory_s: 0, held_audio_rebuilt: true });
    fireEvent.click(await screen.findByRole('button', { name: 'Stop recording and quit' }));
    await waitFor(() => expect(channel.called('stop_recording')).toHaveLength(1));
    expect(screen.getByRole('button', { name: 'Stopping the recording…' })).toHaveProperty('disabled', true);
    // Nothing quits until the stop has saved the meeting.
    expect(channel.commands()).not.toContain('force_quit_app');
    finish_stop({ outcome: 'stopped' });
    await waitFor(() => expect(channel.called('force_quit_app')).toHaveLength(1));

    channel.answer('stop_recording', fail('Failed to stop recording: disk full'));
    channel.answer('is_recording', true);
    channel.emit('recording-started', recording_started('m-2'));
    channel.emit('quit-blocked-by-active-work', { has_recording: true, active_job_count: 0, has_transfer: false, transfer_kind: null, held_audio: [], held_audio_in_memory_s: 0, held_audio_rebuilt: true });
    fireEvent.click(await screen.findByRole('button', { name: 'Stop recording and quit' }));
    await waitFor(() => expect(channel.called('stop_recording')).toHaveLength(2));
    await waitFor(() => expect(notices.value.map((n) => n.text).join()).toContain('disk full'));
    expect(channel.called('force_quit_app')).toHaveLength(1);
  });
});

describe('the frame for a screen reader', () => {
  it.each([
    ['the meetings place with a notice', {}],
    ['the first launch', { check_first_launch: true, check_halvy_edition_database: { exists: true, size: 2048 }, get_halvy_edition_database_path: '/home/u/halvy/corvane_meetings.sqlite' }],
  ])('passes the accessibility check, landmarks included: %s', async (_, script) => {
    backend(script);
    render(<App />);
    await screen.findByRole('button', { name: /Start recording|Start with a new database/ });
    notices.value = [{ id: 1, kind: 'error', text: 'The recording failed: disk full' } as (typeof notices.value)[number]];
    expect(await a11y_faults(document.body, { whole_page: true })).toEqual([]);
  });
});

describe('the desktop notifications the page raises', () => {
  it('asks for one at a pause, a resume and a finished import or retranscription, and none for a speaker run', async () => {
    const channel = backend({ show_notification: null });
    render(<App />);
    await screen.findByRole('heading', { name: 'Meetings' });
    channel.emit('recording-paused', { message: 'Recording paused' });
    channel.emit('recording-resumed', { message: 'Recording resumed' });
    channel.emit('job-completed', { id: 'j1', kind: 'import', result: { kind: 'import', meetingId: 'm1', segmentsCount: 4 } });
    channel.emit('job-completed', {
      id: 'j2', kind: 'retranscription',
      result: { kind: 'retranscription', meetingId: 'm1', segmentsCount: 4, speakerLabelRestoreDroppedCount: 0 },
    });
    channel.emit('job-completed', {
      id: 'j3', kind: 'diarization',
      result: { kind: 'diarization', meetingId: 'm1', requestedSpeakerCount: null, speakerCount: 2, assignedRowCount: 4 },
    });
    await waitFor(() => expect(channel.called('show_notification')).toHaveLength(4));
    const shown = channel.called('show_notification').map((args) => args.notification as Record<string, unknown>);
    expect(shown.map((n) => [n.notification_type, n.body])).toEqual([
      ['RecordingPaused', NOTIFICATION_TEXTS.paused],
      ['RecordingResumed', NOTIFICATION_TEXTS.resumed],
      ['TranscriptionComplete', NOTIFICATION_TEXTS.imported],
      ['TranscriptionComplete', NOTIFICATION_TEXTS.retranscribed],
    ]);
    expect(shown[0]).toEqual({
      title: 'Corvane', body: NOTIFICATION_TEXTS.paused, notification_type: 'RecordingPaused', priority: 'Normal', timeout: 'Default', sound: true,
    });
  });
});
