import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { follow_recording_events, recording_state } from '../../app/recording';
import { notices } from '../../app/notices';
import { route } from '../../app/routes';
import { install_scripted, fail, type Answer } from '../../test/scripted_channel';
import { RecordingPlace, reset_start_form, start_advice } from './RecordingPlace';
import { begin_session, follow_live, live } from './live';
import { a11y_faults } from '../../test/axe';
import {
  IDLE_TRANSCRIPTION,
  RECORDING_PREFERENCES,
  live_segment,
  meeting_row,
  recording_started,
  recording_stopped,
} from './recording.fixture';

const IDLE_STATE = {
  is_recording: false,
  is_stopping: false,
  is_paused: false,
  is_active: false,
  recording_duration: null,
  active_duration: null,
  total_pause_duration: 0,
  current_pause_duration: null,
};

// Stored options the page must keep as they are when it stores a device.
const PREFERENCES = { ...RECORDING_PREFERENCES, audio_retention_days: 30 };

function devices(extra: Record<string, Answer | unknown> = {}) {
  return {
    get_recording_preferences: PREFERENCES,
    set_recording_preferences: null,
    get_recording_state: IDLE_STATE,
    get_audio_devices: [
      { name: 'Built-in Microphone', device_type: 'Input' },
      { name: 'USB Headset', device_type: 'Input' },
      { name: 'Speakers', device_type: 'Output' },
    ],
    list_system_audio_devices_command: ['Speakers', 'HDMI'],
    get_active_audio_output: { device_name: 'Speakers', is_bluetooth: false, sample_rate: 48000, device_type: 'Speaker' },
    start_audio_level_monitoring: null,
    stop_audio_level_monitoring: null,
    get_pill_enabled: true,
    show_recording_overlay: null,
    get_recording_meeting_name: 'Design review',
    ...extra,
  };
}

// A recording that already runs when the place is shown, read back from the backend.
function running(meeting_id: string, extra: Record<string, Answer | unknown> = {}) {
  return devices({
    get_recording_state: { ...IDLE_STATE, is_recording: true, recording_duration: 5, active_duration: 5 },
    get_recording_meeting_id: meeting_id,
    get_transcript_history: [],
    get_transcription_status: IDLE_TRANSCRIPTION,
    ...extra,
  });
}

function update(sequence_id: number, speaker: string, text: string) {
  return {
    text,
    timestamp: '',
    source: 'Audio',
    sequence_id,
    chunk_start_time: 0,
    is_partial: false,
    confidence: 0.9,
    audio_start_time: sequence_id * 2,
    audio_end_time: sequence_id * 2 + 2,
    duration: 2,
    speaker,
  };
}

function transcript_lines() {
  const list = screen.getByRole('list', { name: 'Live transcript' });
  return within(list)
    .queryAllByRole('listitem')
    .map((li) => `${(li as HTMLElement).dataset.side}: ${li.querySelector('.text')?.textContent}`);
}

// The frame follows the recording wherever the user is; the place is shown inside it.
let following: (() => void)[] = [];
function show_place() {
  following = [follow_live(), follow_recording_events()];
  return render(<RecordingPlace />);
}

beforeEach(() => {
  recording_state.value = 'idle';
  notices.value = [];
  begin_session();
  reset_start_form();
});
afterEach(() => following.forEach((stop) => stop()));

describe('the recording place', () => {
  it('starts with the chosen devices, follows the recording live, stops and opens the meeting', async () => {
    const channel = install_scripted(
      devices({
        start_recording_with_devices_and_meeting: () => {
          channel.emit('recording-started', recording_started('meeting-7'));
          return null;
        },
        get_database_directory: '/data',
        stop_recording: () => new Promise((resolve) => (finish_stop = resolve)),
      }),
    );
    let finish_stop: (answer: unknown) => void = () => {};
    show_place();
    const mic = await screen.findByRole('combobox', { name: 'Microphone' });
    await screen.findByRole('option', { name: 'USB Headset' });
    expect(screen.getByRole('option', { name: 'Default output (now Speakers)' })).toBeTruthy();
    fireEvent.change(mic, { target: { value: 'USB Headset' } });
    fireEvent.input(screen.getByRole('textbox', { name: 'Meeting name' }), { target: { value: '  Design review ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Start recording' }));

    await screen.findByRole('button', { name: 'Pause' });
    expect(channel.called('start_recording_with_devices_and_meeting')[0]).toMatchObject({
      micDeviceName: 'USB Headset',
      systemDeviceName: null,
      meetingName: 'Design review',
      origin: 'sidebar',
    });
    // The levels of the chosen microphone and of the output that is followed, in that order.
    await waitFor(() => expect(channel.called('start_audio_level_monitoring')).toEqual([{ deviceNames: ['USB Headset', 'Speakers'] }]));
    await waitFor(() => expect(channel.called('show_recording_overlay')).toHaveLength(1));
    // Entries are matched by their device's name, in whatever order they come.
    act(() => channel.emit('audio-levels', { timestamp: 1, levels: [
      { device_name: 'Speakers', device_type: 'input', rms_level: 0.25, peak_level: 0.3, is_active: true },
      { device_name: 'USB Headset', device_type: 'input', rms_level: 0.5, peak_level: 0.6, is_active: true },
    ] }));
    expect(screen.getByRole('meter', { name: 'Microphone level' }).getAttribute('aria-valuenow')).toBe('50');
    expect(screen.getByRole('meter', { name: 'System audio level' }).getAttribute('aria-valuenow')).toBe('25');

    act(() => {
      channel.emit('transcript-update', update(1, 'mic', 'Hello from the microphone'));
      channel.emit('transcript-update', update(2, 'system', 'Hello from the speakers'));
      channel.emit('transcript-update', update(2, 'system', 'Hello from the speakers'));
    });
    expect(transcript_lines()).toEqual(['mic: Hello from the microphone', 'system: Hello from the speakers']);
    expect(screen.getByRole('list', { name: 'Live transcript' }).getAttribute('aria-live')).toBe('polite');

    act(() => channel.emit('recording-paused', { message: 'Recording paused' }));
    expect(screen.getByRole('status').textContent).toBe('Paused');
    expect(screen.getByRole('button', { name: 'Resume' })).toBeTruthy();
    act(() => channel.emit('recording-resumed', { message: 'Recording resumed' }));
    expect(screen.getByRole('status').textContent).toBe('Recording');

    fireEvent.click(screen.getByRole('button', { name: 'Stop recording' }));
    await waitFor(() => expect(channel.called('stop_recording')).toHaveLength(1));
    act(() => channel.emit('recording-shutdown-progress', { stage: 'finalizing', message: 'Finalizing recording and cleaning up resources...', progress: 90 }));
    expect((await screen.findByRole('status', { name: 'Stop progress' })).textContent).toBe('Finalizing recording and cleaning up resources...');
    act(() => channel.emit('recording-transcript-incomplete', { meetingId: 'meeting-7', incompleteChunks: 0 }));
    finish_stop({ outcome: 'stopped' });
    await waitFor(() => expect(route.value).toEqual({ place: 'meeting', id: 'meeting-7' }));
    expect(channel.called('stop_recording')).toEqual([{ args: { save_path: '/data/recording' } }]);
  });

  it('pauses, resumes and renames through their commands and shows what they refuse', async () => {
    const channel = install_scripted(
      devices({
        get_recording_state: { ...IDLE_STATE, is_recording: true, is_active: true, recording_duration: 75, active_duration: 75 },
        get_recording_meeting_id: 'meeting-3',
        get_transcript_history: [],
        get_transcription_status: { chunks_in_queue: 0, is_processing: false, last_activity_ms: 0 },
        pause_recording: fail('No recording is currently active'),
        set_recording_meeting_name: null,
      }),
    );
    show_place();
    fireEvent.click(await screen.findByRole('button', { name: 'Pause' }));
    expect((await screen.findByRole('alert')).textContent).toBe('The recording did not pause: No recording is currently active');
    const name = screen.getByRole('textbox', { name: 'Meeting name' }) as HTMLInputElement;
    await waitFor(() => expect(name.value).toBe('Design review'));
    name.value = 'Weekly sync';
    fireEvent.blur(name);
    await waitFor(() => expect(channel.called('set_recording_meeting_name')).toEqual([{ meetingName: 'Weekly sync' }]));
  });

  it('reads a recording that runs back when it is shown again', async () => {
    install_scripted(
      devices({
        get_recording_state: { ...IDLE_STATE, is_recording: true, is_paused: true, recording_duration: 130, active_duration: 125.4 },
        get_recording_meeting_id: 'meeting-9',
        get_transcript_history: [
          live_segment({ id: 'a', text: 'Said before the reload', audio_start_time: 3, audio_end_time: 5, duration: 2, sequence_id: 1, speaker: 'system' }),
        ],
        get_transcription_status: { chunks_in_queue: 1, is_processing: true, last_activity_ms: 0 },
      }),
    );
    show_place();
    expect(await screen.findByRole('button', { name: 'Resume' })).toBeTruthy();
    expect(screen.getByLabelText('Elapsed time').textContent).toBe('2:05');
    await waitFor(() => expect(transcript_lines()).toEqual(['system: Said before the reload']));
    expect(recording_state.value).toBe('recording');
  });

  it('says why a start was refused and what to do about it', async () => {
    install_scripted(devices({ start_recording_with_devices_and_meeting: fail('Cannot start recording while audio import is in progress.') }));
    show_place();
    fireEvent.click(await screen.findByRole('button', { name: 'Start recording' }));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The recording did not start: Cannot start recording while audio import is in progress. Wait until it has finished, or cancel it in Jobs, then start again.',
    );
    expect(screen.getByRole('button', { name: 'Start recording' })).toBeTruthy();
  });

  it('tells a stop during the start that the recording is still starting', async () => {
    const channel = install_scripted(
      devices({
        start_recording_with_devices_and_meeting: () => new Promise(() => {}),
        get_database_directory: '/data',
        stop_recording: { outcome: 'no_op', reason: 'start_in_progress' },
      }),
    );
    show_place();
    fireEvent.click(await screen.findByRole('button', { name: 'Start recording' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Stop recording' }));
    await waitFor(() => expect(notices.value.map((n) => n.text)).toEqual(['The recording is still starting. Stop it again once it runs.']));
    expect(recording_state.value).toBe('starting');
    expect(channel.called('stop_recording')).toHaveLength(1);
  });

  it('shows what a stop from elsewhere said and opens the meeting', async () => {
    const channel = install_scripted(running('meeting-4'));
    show_place();
    await screen.findByRole('button', { name: 'Pause' });
    await waitFor(() => expect(channel.called('get_recording_meeting_id')).toHaveLength(1));
    act(() => {
      channel.emit('recording-stopped', recording_stopped('partial'));
      channel.emit('recording-transcript-incomplete', { meetingId: 'meeting-4', incompleteChunks: 2 });
    });
    expect(screen.getAllByRole('listitem').map((li) => li.textContent).slice(0, 2)).toEqual([
      'Part of the audio could not be saved; the rest is in the meeting.',
      'The transcript is incomplete: 2 chunks of audio could not be transcribed.',
    ]);
    act(() => channel.emit('recording-stop-complete', true));
    expect(route.value).toEqual({ place: 'meeting', id: 'meeting-4' });
  });
});

describe('the devices picked last time', () => {
  it('start the form when they are listed, and the default stands for one that is gone', async () => {
    const channel = install_scripted(
      devices({
        get_recording_preferences: { ...PREFERENCES, preferred_mic_device: 'USB Headset', preferred_system_device: 'Old dock' },
        start_recording_with_devices_and_meeting: null,
      }),
    );
    show_place();
    await screen.findByRole('option', { name: 'USB Headset' });
    await waitFor(() => expect((screen.getByRole('combobox', { name: 'Microphone' }) as HTMLSelectElement).value).toBe('USB Headset'));
    expect((screen.getByRole('combobox', { name: 'System audio' }) as HTMLSelectElement).value).toBe('');
    fireEvent.click(screen.getByRole('button', { name: 'Start recording' }));
    await waitFor(() => expect(channel.called('start_recording_with_devices_and_meeting')).toHaveLength(1));
    expect(channel.called('start_recording_with_devices_and_meeting')[0]).toMatchObject({ micDeviceName: 'USB Headset', systemDeviceName: null });
    expect(channel.called('set_recording_preferences')).toEqual([]);
  });

  it('are kept as a new pick is made, with the rest of the stored record, and a refused save says so', async () => {
    let stored: Record<string, unknown> = { ...PREFERENCES, preferred_system_device: 'HDMI' };
    let refuse = false;
    const channel = install_scripted(
      devices({
        get_recording_preferences: () => stored,
        set_recording_preferences: ({ preferences }: Record<string, unknown>) => {
          if (refuse) return fail('the settings store is read-only')({});
          stored = preferences as Record<string, unknown>;
          return null;
        },
      }),
    );
    show_place();
    await screen.findByRole('option', { name: 'USB Headset' });
    await waitFor(() => expect((screen.getByRole('combobox', { name: 'System audio' }) as HTMLSelectElement).value).toBe('HDMI'));
    fireEvent.change(screen.getByRole('combobox', { name: 'Microphone' }), { target: { value: 'USB Headset' } });
    await waitFor(() => expect(channel.called('set_recording_preferences')).toHaveLength(1));
    expect(stored).toEqual({ ...PREFERENCES, preferred_mic_device: 'USB Headset', preferred_system_device: 'HDMI' });
    // Back to the system's default: none is stored.
    fireEvent.change(screen.getByRole('combobox', { name: 'System audio' }), { target: { value: '' } });
    await waitFor(() => expect(channel.called('set_recording_preferences')).toHaveLength(2));
    expect(stored).toEqual({ ...PREFERENCES, preferred_mic_device: 'USB Headset' });

    refuse = true;
    fireEvent.change(screen.getByRole('combobox', { name: 'Microphone' }), { target: { value: 'Built-in Microphone' } });
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The choice is used for this recording but was not kept for the next: the settings store is read-only',
    );
    expect((screen.getByRole('combobox', { name: 'Microphone' }) as HTMLSelectElement).value).toBe('Built-in Microphone');
  });
});

describe("the stop's wait for the transcript", () => {
  it('is ended on request while the stop processes transcripts, and the stop goes on', async () => {
    let refuse = true;
    let finish_stop: (answer: unknown) => void = () => {};
    const channel = install_scripted(
      running('meeting-4', {
        api_get_meeting: meeting_row('meeting-4', 'Design review'),
        get_resolved_speaker_labels: fail('no labels'),
        get_database_directory: '/data',
        stop_recording: () => new Promise((resolve) => (finish_stop = resolve)),
        end_transcription_drain: () => (refuse ? fail('the stop is gone')({}) : true),
      }),
    );
    show_place();
    fireEvent.click(await screen.findByRole('button', { name: 'Stop recording' }));
    await waitFor(() => expect(channel.called('stop_recording')).toHaveLength(1));
    act(() => channel.emit('recording-shutdown-progress', { stage: 'stopping_audio', message: 'Stopping audio capture...', progress: 20 }));
    expect(screen.queryByRole('button', { name: /Stop waiting/ })).toBeNull();
    act(() => channel.emit('recording-shutdown-progress', {
      stage: 'processing_transcripts', message: 'Processing transcripts... (12s elapsed)', progress: 40, detailed: true, elapsed_seconds: 12,
    }));
    expect(screen.getByRole('status', { name: 'Stop progress' }).textContent).toBe('Processing transcripts... (12s elapsed)');
    expect(await a11y_faults()).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Stop waiting, keep what is transcribed' }));
    expect((await screen.findByRole('alert')).textContent).toBe('The wait for the transcript did not end: the stop is gone');
    refuse = false;
    fireEvent.click(screen.getByRole('button', { name: 'Stop waiting, keep what is transcribed' }));
    const asked = await screen.findByRole('button', { name: 'Ending the wait…' });
    expect(asked.getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(asked);
    expect(channel.called('end_transcription_drain')).toHaveLength(2);
    expect(screen.queryByRole('alert')).toBeNull();

    act(() => channel.emit('recording-shutdown-progress', { stage: 'finalizing', message: 'Finalizing recording', progress: 90 }));
    expect(screen.queryByRole('button', { name: /wait/ })).toBeNull();
    finish_stop({ outcome: 'stopped' });
    await waitFor(() => expect(route.value).toEqual({ place: 'meeting', id: 'meeting-4' }));
  });
});

describe('a second recording', () => {
  it('started elsewhere after a stop here has its own controls and lines, and a tray stop shows Stopping', async () => {
    const channel = install_scripted(
      devices({
        start_recording_with_devices_and_meeting: () => {
          channel.emit('recording-started', recording_started('meeting-1'));
          return null;
        },
        get_database_directory: '/data',
        stop_recording: () => {
          channel.emit('recording-shutdown-progress', { stage: 'finalizing', message: 'Finalizing recording', progress: 90 });
          channel.emit('recording-stopped', recording_stopped('partial'));
          channel.emit('recording-stop-complete', true);
          return { outcome: 'no_op', reason: 'not_recording' };
        },
      }),
    );
    const view = show_place();
    fireEvent.click(await screen.findByRole('button', { name: 'Start recording' }));
    await screen.findByRole('button', { name: 'Pause' });
    act(() => channel.emit('transcript-update', update(0, 'mic', 'First recording')));
    fireEvent.click(screen.getByRole('button', { name: 'Stop recording' }));
    await screen.findByRole('button', { name: 'Start recording' });
    expect(screen.getByText('Part of the audio could not be saved; the rest is in the meeting.')).toBeTruthy();

    // The user is elsewhere when the meetings place (or the hot key, a link, the gateway) starts the next one, and
    // its first line comes before they look.
    view.unmount();
    channel.answer('get_recording_state', { ...IDLE_STATE, is_recording: true, recording_duration: 3, active_duration: 3 });
    channel.answer('get_recording_meeting_id', 'meeting-2');
    channel.answer('get_transcript_history', []);
    channel.answer('get_transcription_status', IDLE_TRANSCRIPTION);
    act(() => {
      channel.emit('recording-started', recording_started('meeting-2'));
      channel.emit('transcript-update', update(0, 'mic', 'Said while away'));
    });
    render(<RecordingPlace />);
    expect(await screen.findByRole('button', { name: 'Pause' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Stop recording' })).toHaveProperty('disabled', false);
    expect(screen.getByRole('status').textContent).toBe('Recording');
    expect(screen.queryByText('Part of the audio could not be saved; the rest is in the meeting.')).toBeNull();
    expect(transcript_lines()).toEqual(['mic: Said while away']);
    act(() => channel.emit('transcript-update', update(1, 'system', 'Second recording')));
    expect(transcript_lines()).toEqual(['mic: Said while away', 'system: Second recording']);

    act(() => channel.emit('tray-stop-recording', true));
    expect(screen.getByRole('status').textContent).toBe('Stopping');
    expect(screen.getByRole('button', { name: 'Stop recording' })).toHaveProperty('disabled', true);
    act(() => channel.emit('recording-stop-complete', true));
    expect(recording_state.value).toBe('idle');
    expect(route.value).toEqual({ place: 'meeting', id: 'meeting-2' });
  });

  it("shows the row's title and the meeting's speaker labels, and each meter by its device's name", async () => {
    const channel = install_scripted(
      devices({
        get_audio_devices: [{ name: 'Speakers', device_type: 'Output' }],
        get_recording_state: { ...IDLE_STATE, is_recording: true, recording_duration: 5, active_duration: 5 },
        get_recording_meeting_id: 'meeting-5',
        get_recording_meeting_name: 'Meeting 2026-12-18_06-38-30',
        api_get_meeting: meeting_row('meeting-5', 'New Meeting · 6:38 AM'),
        get_resolved_speaker_labels: { enabled: true, host_label: 'Host', guest_label: 'Guest' },
        get_transcript_history: [
          live_segment({ id: 'a', text: 'Hello', audio_start_time: 1, audio_end_time: 2, duration: 1, sequence_id: 0, speaker: 'mic' }),
        ],
        get_transcription_status: IDLE_TRANSCRIPTION,
      }),
    );
    show_place();
    await screen.findByRole('button', { name: 'Pause' });
    const name = screen.getByRole('textbox', { name: 'Meeting name' }) as HTMLInputElement;
    await waitFor(() => expect(name.value).toBe('New Meeting · 6:38 AM'));
    await waitFor(() =>
      expect(screen.getByRole('list', { name: 'Live transcript' }).querySelector('.who')?.textContent).toBe('Host'),
    );
    // No microphone is named: only the output's level comes, and it is the guest's meter that moves.
    await waitFor(() => expect(channel.called('start_audio_level_monitoring').at(-1)).toEqual({ deviceNames: ['Speakers'] }));
    act(() => channel.emit('audio-levels', { timestamp: 1, levels: [
      { device_name: 'Speakers', device_type: 'input', rms_level: 0.4, peak_level: 0.5, is_active: true },
    ] }));
    expect(screen.getByRole('meter', { name: 'Host level' }).getAttribute('aria-valuenow')).toBe('0');
    expect(screen.getByRole('meter', { name: 'Guest level' }).getAttribute('aria-valuenow')).toBe('40');
  });
});

describe('the advice for a refused start', () => {
  it.each([
    ['Cannot start recording while retranscription is in progress.', 'cancel it in Jobs'],
    ['No Whisper model is downloaded', 'Settings > Transcription'],
    ['Microphone access required: no device', 'microphone is connected'],
    ['Recording already in progress', null],
  ])('%s', (reason, advice) => {
    const said = start_advice(reason);
    if (advice === null) expect(said).toBeNull();
    else expect(said).toContain(advice);
  });
});

describe('the recording place for a screen reader', () => {
  const RUNNING = {
    get_recording_state: { ...IDLE_STATE, is_recording: true, is_active: true, recording_duration: 5, active_duration: 5 },
    get_recording_meeting_id: 'meeting-5',
    api_get_meeting: meeting_row('meeting-5', 'Design review'),
    get_resolved_speaker_labels: { enabled: true, host_label: 'Ann', guest_label: 'Bo' },
    get_transcript_history: [
      live_segment({ id: 'a', text: 'Hello', audio_start_time: 1, audio_end_time: 2, duration: 1, sequence_id: 0, speaker: 'mic' }),
    ],
    get_transcription_status: IDLE_TRANSCRIPTION,
  };

  it.each([
    ['idle', {}, 'Start recording'],
    ['running', RUNNING, 'Pause'],
  ])('passes the accessibility check: %s', async (_, extra, control) => {
    install_scripted(devices(extra));
    show_place();
    await screen.findByRole('button', { name: control });
    await screen.findAllByRole('option', { name: /Speakers|Built-in Microphone/ }).catch(() => null);
    expect(await a11y_faults()).toEqual([]);
  });

  it('announces only the lines added, not the lines already shown when the names of the sides arrive', async () => {
    install_scripted(devices({ ...RUNNING, get_resolved_speaker_labels: () => new Promise(() => {}) }));
    show_place();
    const list = await screen.findByRole('list', { name: 'Live transcript' });
    await waitFor(() => expect(transcript_lines()).toEqual(['mic: Hello']));
    const first = list.firstElementChild;
    act(() => {
      live.value.labels.value = { enabled: true, host_label: 'Ann', guest_label: 'Bo' };
    });
    expect(list.firstElementChild).toBe(first);
    expect(first!.querySelector('.who')!.textContent).toBe('Ann');
  });
});
