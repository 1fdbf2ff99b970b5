import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { fail, install_scripted, kept_record, type Answer } from '../../../test/scripted_channel';
import { GeneralSection } from './General';
import { a11y_faults } from '../../../test/axe';
import { SettingsPlace } from '../SettingsPlace';
import { RECORDING_PREFERENCES } from '../../recording/recording.fixture';

const PREFERENCES = RECORDING_PREFERENCES;

function general(overrides: Record<string, Answer | unknown> = {}) {
  return install_scripted({
    get_language_preference: 'auto',
    set_language_preference: null,
    get_recordings_location_info: { path: '/home/u/rec', totalSizeBytes: 2_500_000, freeSpaceBytes: null },
    get_default_recordings_folder_path: '/home/u/Music/corvane-recordings',
    get_recording_preferences: PREFERENCES,
    set_recording_preferences: null,
    get_retention_config: { enabledDays: null, mode: 'audio_only', needsPreview: false },
    get_database_directory: '/home/u/.config/com.corvane.zyle',
    get_audio_player_config: { enabled: true },
    ...overrides,
  });
}

describe('Settings > General', () => {
  it('moves the recordings with the backend\'s progress and reads the folder afresh after', async () => {
    let finish: (v: unknown) => void = () => {};
    let root = '/home/u/rec';
    const channel = general({
      get_recordings_location_info: () => ({ path: root, totalSizeBytes: 2_500_000, freeSpaceBytes: 9_000_000 }),
      transfer_recordings: () => new Promise((resolve) => (finish = resolve)),
    });
    render(<GeneralSection />);
    expect((await screen.findByLabelText('Current recordings folder')).textContent).toBe('/home/u/rec');
    const form = screen.getByRole('form', { name: 'Transfer the recordings' });
    fireEvent.input(within(form).getByLabelText('Folder'), { target: { value: '/mnt/big/rec ' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Transfer' }));
    channel.emit('recordings-transfer-progress', { phase: 'start' });
    channel.emit('recordings-transfer-progress', { phase: 'staging', bytesCopied: 1_000_000, bytesTotal: 2_500_000 });
    expect((await screen.findByLabelText('Transfer progress')).textContent).toContain('Copied 1 MB of 2.5 MB');
    root = '/mnt/big/rec';
    finish({ finalDir: '/mnt/big/rec', files: 3, bytes: 2_500_000 });
    expect(await within(form).findByText('3 files (2.5 MB) are now in /mnt/big/rec.')).toBeTruthy();
    expect(channel.called('transfer_recordings')).toEqual([{ mode: 'move', destination: '/mnt/big/rec', overwrite: false }]);
    await waitFor(() => expect(screen.getByLabelText('Current recordings folder').textContent).toBe('/mnt/big/rec'));
  });

  it.each([
    ['a recording runs', 'A recording is in progress'],
    ['a transfer runs', 'A recordings transfer is already in progress'],
  ])('shows the refusal when %s', async (_, refusal) => {
    general({ transfer_recordings: fail(refusal) });
    render(<GeneralSection />);
    const form = await screen.findByRole('form', { name: 'Transfer the recordings' });
    fireEvent.input(within(form).getByLabelText('Folder'), { target: { value: '/mnt/x' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Transfer' }));
    expect((await within(form).findByRole('alert')).textContent).toBe(`The recordings were not transferred: ${refusal}`);
  });

  it('takes the chosen folder, and shows a chooser that failed', async () => {
    const channel = general({ select_recording_folder: '/media/usb/rec' });
    render(<GeneralSection />);
    const form = await screen.findByRole('form', { name: 'Transfer the recordings' });
    fireEvent.click(within(form).getByRole('button', { name: 'Choose…' }));
    await waitFor(() => expect((within(form).getByLabelText('Folder') as HTMLInputElement).value).toBe('/media/usb/rec'));
    channel.answer('select_recording_folder', fail('no portal'));
    fireEvent.click(within(form).getByRole('button', { name: 'Choose…' }));
    expect((await within(form).findByRole('alert')).textContent).toBe('The folder could not be chosen: no portal');
  });

  it('asks before replacing a folder that already holds recordings, then overwrites', async () => {
    const channel = general({
      transfer_recordings: (args: Record<string, unknown>) => {
        if (!args.overwrite) throw 'DESTINATION_EXISTS:/mnt/x/corvane-recordings';
        return { finalDir: '/mnt/x/corvane-recordings', files: 1, bytes: 10 };
      },
    });
    render(<GeneralSection />);
    const form = await screen.findByRole('form', { name: 'Transfer the recordings' });
    fireEvent.change(within(form).getByRole('combobox', { name: 'What' }), { target: { value: 'copy' } });
    fireEvent.input(within(form).getByLabelText('Folder'), { target: { value: '/mnt/x' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Transfer' }));
    let question = await screen.findByRole('alertdialog', { name: 'Replace the recordings there?' });
    expect(question.textContent).toContain('/mnt/x/corvane-recordings already holds recordings.');
    fireEvent.click(within(question).getByRole('button', { name: 'Keep what is there' }));
    expect(within(form).getByRole('status').textContent).toBe('Nothing was transferred; the folder keeps what it holds.');
    expect(within(form).queryByText(/DESTINATION_EXISTS/)).toBeNull();
    fireEvent.click(within(form).getByRole('button', { name: 'Transfer' }));
    question = await screen.findByRole('alertdialog', { name: 'Replace the recordings there?' });
    fireEvent.click(within(question).getByRole('button', { name: 'Replace what is there' }));
    expect(await within(form).findByText('1 files (10 bytes) are now in /mnt/x/corvane-recordings.')).toBeTruthy();
    expect(channel.called('transfer_recordings').map((a) => a.overwrite)).toEqual([false, false, true]);
    expect(channel.called('transfer_recordings')[1].mode).toBe('copy');
  });

  it('shows what retention would remove before it removes exactly that', async () => {
    const channel = general({
      get_retention_config: { enabledDays: 30, mode: 'whole_meeting', needsPreview: true },
      compute_retention_preview_command: {
        count: 2,
        days: 30,
        mode: 'whole_meeting',
        settingKey: '30:whole_meeting',
        skippedOutsideRootCount: 1,
        untranscribedCount: 1,
        meetings: [
          { id: 'a', title: 'Old standup', createdAt: '2026-10-01T09:00:00Z', hasTranscriptOrSummary: true },
          { id: 'b', title: 'Old call', createdAt: '2026-10-02T09:00:00Z', hasTranscriptOrSummary: false },
        ],
      },
      confirm_retention_sweep: {
        audioPurged: 0, audioPurgeFailed: 0, meetingsRemoved: 2, wholeMeetingFailed: 0, skippedAbsent: 0, skippedOutsideRoot: 1,
      },
    });
    render(<GeneralSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Show what would go' }));
    expect(screen.queryByRole('button', { name: 'Remove these now' })).toBeNull();
    const preview = await screen.findByLabelText('Retention preview');
    expect(within(preview).getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      'Old standup (2026-10-01)',
      'Old call (2026-10-02)',
    ]);
    expect(within(preview).getByRole('status').textContent).toBe(
      '2 meetings would lose everything, 1 of them without a transcript or summary. 1 outside the recordings folder stay.',
    );
    expect(channel.called('confirm_retention_sweep')).toEqual([]);
    fireEvent.click(within(preview).getByRole('button', { name: 'Remove these now' }));
    expect(await screen.findByText('Removed: the audio of 0 meetings, 2 whole meetings.')).toBeTruthy();
    expect(channel.called('confirm_retention_sweep')).toEqual([{ confirm: true, settingKey: '30:whole_meeting' }]);
  });

  it('saves retention and then offers its preview', async () => {
    const channel = general({
      set_retention_config: (a: Record<string, unknown>) => ({ enabledDays: a.days, mode: a.mode, needsPreview: true }),
    });
    render(<GeneralSection />);
    const form = await screen.findByRole('form', { name: 'Retention' });
    const days = within(form).getByLabelText(/Remove after/);
    fireEvent.input(days, { target: { value: '14' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Save retention' }));
    expect(await within(form).findByText('Recordings older than 14 days go.')).toBeTruthy();
    expect(channel.called('set_retention_config')).toEqual([{ days: 14, mode: 'audio_only' }]);
    expect(await screen.findByRole('button', { name: 'Show what would go' })).toBeTruthy();
    // The saved days selected whole and deleted by Backspace: an empty field, which keeps everything.
    expect((days as HTMLInputElement).value).toBe('14');
    (days as HTMLInputElement).setSelectionRange(0, 2);
    fireEvent.input(days, { target: { value: '' }, inputType: 'deleteContentBackward' });
    fireEvent.change(days);
    expect((days as HTMLInputElement).value).toBe('');
    expect(days.getAttribute('aria-invalid')).toBeNull();
    fireEvent.click(within(form).getByRole('button', { name: 'Save retention' }));
    expect(await within(form).findByText('Recordings are kept.')).toBeTruthy();
    expect(channel.called('set_retention_config').at(-1)).toEqual({ days: null, mode: 'audio_only' });
  });

  it('saves the recording options whole, as edited', async () => {
    const channel = general(kept_record('get_recording_preferences', 'set_recording_preferences', 'preferences', PREFERENCES));
    render(<GeneralSection />);
    const form = await screen.findByRole('form', { name: 'Recording options' });
    fireEvent.click(await within(form).findByLabelText('Save recordings automatically'));
    const format = within(form).getByLabelText('Audio file format (the file name ending, such as mp4)');
    fireEvent.input(format, { target: { value: 'wav' } });
    fireEvent.change(format);
    expect(await within(form).findByText('Recording options saved.')).toBeTruthy();
    // What the save keeps as stored is not offered for editing.
    expect(within(form).queryByLabelText('Recordings root')).toBeNull();
    expect(within(form).queryByText(/Retention/)).toBeNull();
    await waitFor(() =>
      expect(channel.called('set_recording_preferences').at(-1)).toEqual({ preferences: { ...PREFERENCES, auto_save: false, file_format: 'wav' } }),
    );
  });

  it.each([
    ['get_recordings_location_info', 'The recordings folder could not be read: no such folder'],
    ['get_recording_preferences', 'Recording options could not be read: no such folder'],
    ['get_retention_config', 'Retention could not be read: no such folder'],
    ['get_database_directory', 'The database folder could not be read: no such folder'],
    ['get_language_preference', 'The language could not be read: no such folder'],
  ])('shows a failed %s where it is read', async (command, words) => {
    general({ [command]: fail('no such folder') });
    render(<GeneralSection />);
    expect(await screen.findByText(words)).toBeTruthy();
  });

  it.each([
    ['open_recordings_folder', 'Open the recordings folder', 'The folder did not open: no file manager'],
    ['open_database_folder', 'Open the database folder', 'The folder did not open: no file manager'],
    // The command's own "Failed to open folder: " is not said again after the page's words.
    ['open_recordings_folder', 'Open the recordings folder', 'The folder did not open: no program on this desktop opens folders',
      'Failed to open folder: no program on this desktop opens folders'],
  ])('shows a failed %s beside its button', async (command, button, words, reply = 'no file manager') => {
    general({ [command]: fail(reply) });
    render(<GeneralSection />);
    fireEvent.click(await screen.findByRole('button', { name: button }));
    expect((await screen.findByText(words)).getAttribute('role')).toBe('alert');
  });

  it('keeps the language shown when its save fails, and saves one that goes through', async () => {
    const channel = general({ set_language_preference: fail('unknown language') });
    render(<GeneralSection />);
    const select = (await screen.findByLabelText('Language spoken in meetings')) as HTMLSelectElement;
    fireEvent.change(select, { target: { value: 'de' } });
    expect(await screen.findByText('The language was not saved: unknown language')).toBeTruthy();
    expect(select.value).toBe('auto');
    channel.answer('set_language_preference', null);
    fireEvent.change(select, { target: { value: 'fr' } });
    expect(await screen.findByText('Language saved.')).toBeTruthy();
    expect(select.value).toBe('fr');
    expect(window.localStorage.getItem('corvane.language')).toBe('fr');
  });

  it('deletes every recording only after a question that says what goes, with its choice fixed meanwhile', async () => {
    const channel = general({
      api_get_usage_stats: { meetingCount: 7, totalRecordingSeconds: 0, meetingsWithTranscript: 0, totalTranscriptChars: 0, summariesGenerated: 0 },
      api_delete_all_recordings: { status: 'success', deletedMeetings: 7, audioPurged: 0, audioPurgeFailed: 1, wholeMeetingFailed: 0, skippedOutsideRoot: 0, skippedAbsent: 0 },
    });
    render(<GeneralSection />);
    const what = (await screen.findByLabelText('What goes', { selector: 'select', exact: true })) as HTMLSelectElement;
    fireEvent.change(what, { target: { value: 'whole_meeting' } });
    fireEvent.click(screen.getByRole('button', { name: 'Delete all recordings…' }));
    const question = await screen.findByRole('alertdialog', { name: 'Delete all recordings' });
    expect(question.textContent).toContain('7 meetings are deleted whole: transcripts, summaries and their folders with the audio files.');
    expect(what.disabled).toBe(true);
    expect(channel.called('api_delete_all_recordings')).toEqual([]);
    fireEvent.click(within(question).getByRole('button', { name: 'Delete them now' }));
    expect(await screen.findByText('Deleted: the audio of 0 meetings, 7 whole meetings. 1 could not be removed.')).toBeTruthy();
    expect(channel.called('api_delete_all_recordings')).toEqual([{ confirm: true, mode: 'whole_meeting' }]);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(what.disabled).toBe(false);
  });

  it('still asks when the meetings cannot be counted, and deletes nothing when kept', async () => {
    const channel = general({ api_get_usage_stats: fail('database is locked') });
    render(<GeneralSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Delete all recordings…' }));
    const question = await screen.findByRole('alertdialog', { name: 'Delete all recordings' });
    expect(question.textContent).toContain('The audio files of every meeting are deleted; their transcripts and summaries stay.');
    expect(question.textContent).toContain('How many meetings there are could not be read: database is locked');
    fireEvent.click(within(question).getByRole('button', { name: 'Keep them' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(channel.called('api_delete_all_recordings')).toEqual([]);
  });

  it('switches the player off and on, showing the setting as read back, and says a refused save', async () => {
    let stored = true;
    const channel = general({
      get_audio_player_config: () => ({ enabled: stored }),
      save_audio_player_config: (a: Record<string, unknown>) => {
        stored = (a.config as { enabled: boolean }).enabled;
        return null;
      },
    });
    render(<GeneralSection />);
    const player = within(await screen.findByRole('region', { name: 'Audio player' }));
    const box = (await player.findByLabelText("Play a meeting's audio on its page")) as HTMLInputElement;
    expect(box.checked).toBe(true);
    fireEvent.click(box);
    expect(await player.findByText('The player is off.')).toBeTruthy();
    await waitFor(() => expect(box.checked).toBe(false));
    expect(channel.called('save_audio_player_config')).toStrictEqual([{ config: { enabled: false } }]);

    channel.answer('save_audio_player_config', fail('Failed to write audio player config: Read-only file system'));
    fireEvent.click(box);
    expect((await player.findByRole('alert')).textContent).toBe(
      'The player setting was not saved: Failed to write audio player config: Read-only file system',
    );
    await waitFor(() => expect(box.checked).toBe(false));
  });
});

describe('Settings > General for a screen reader', () => {
  it('passes the accessibility check', async () => {
    general({ get_retention_config: { enabledDays: 30, mode: 'audio_only', needsPreview: true } });
    render(<SettingsPlace section="general" />);
    await waitFor(() => expect(screen.queryAllByText('Reading…')).toEqual([]));
    expect(await a11y_faults()).toEqual([]);
  });
});
