import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { route } from '../../app/routes';
import { install_scripted, fail } from '../../test/scripted_channel';
import { ImportPanel } from './ImportPanel';
import { Retranscribe } from './Retranscribe';
import { chosen_file, dropped_path, follow_file_drops, import_error } from './import';
import { jobs } from './jobs';
import { a11y_faults } from '../../test/axe';
import { parakeet_model, whisper_model } from '../models/models.fixture';
import { snapshot } from './job.fixture';

const WAV = {
  path: '/home/u/Calls/standup.wav',
  filename: 'standup',
  duration_seconds: 125.4,
  size_bytes: 4_012_000,
  format: 'WAV',
};

const MODELS = {
  whisper_get_available_models: [whisper_model('tiny', 'Available'), whisper_model('large-v3', 'Missing')],
  parakeet_get_available_models: [parakeet_model('parakeet-tdt-0.6b-v3-int8', 'Available')],
};

function select(label: string, value: string): void {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}

async function enabled(button: string): Promise<void> {
  await waitFor(() => expect((screen.getByRole('button', { name: button }) as HTMLButtonElement).disabled).toBe(false));
}

beforeEach(() => {
  chosen_file.value = null;
  import_error.value = null;
  jobs.value = [];
});

describe('the import', () => {
  it('shows what the backend found in the chosen file and starts the import with the choices made', async () => {
    const channel = install_scripted({
      ...MODELS,
      select_and_validate_audio_command: WAV,
      start_import_audio_command: { message: 'Import enqueued', jobId: 'j1' },
      jobs_list: [],
    });
    render(<ImportPanel />);
    fireEvent.click(screen.getByRole('button', { name: 'Choose a file…' }));
    expect(await screen.findByText('WAV')).toBeTruthy();
    expect(screen.getByText('2:05')).toBeTruthy();
    expect(screen.getByText('4.0 MB')).toBeTruthy();
    expect((screen.getByLabelText('Meeting title') as HTMLInputElement).value).toBe('standup');

    // Only downloaded models are offered for a local engine.
    await screen.findByRole('option', { name: 'tiny' });
    expect(screen.queryByRole('option', { name: 'large-v3' })).toBeNull();
    select('Engine', 'parakeet');
    await screen.findByRole('option', { name: 'parakeet-tdt-0.6b-v3-int8' });
    select('Model', 'parakeet-tdt-0.6b-v3-int8');
    select('Language', 'de');
    fireEvent.input(screen.getByLabelText('Meeting title'), { target: { value: ' Weekly standup ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await waitFor(() => expect(channel.called('start_import_audio_command')).toHaveLength(1));
    expect(channel.called('start_import_audio_command')[0]).toEqual({
      sourcePath: '/home/u/Calls/standup.wav',
      title: 'Weekly standup',
      provider: 'parakeet',
      model: 'parakeet-tdt-0.6b-v3-int8',
      language: 'de',
    });
    expect(channel.called('track_feature_used')).toEqual([{ featureName: 'import_audio' }]);
    await waitFor(() => expect(screen.queryByRole('form')).toBeNull());
  });

  it('leaves the model and language to the engine when they are left at their defaults', async () => {
    const channel = install_scripted({
      ...MODELS,
      start_import_audio_command: { message: 'Import enqueued', jobId: 'j1' },
      jobs_list: [],
    });
    chosen_file.value = WAV;
    render(<ImportPanel />);
    await screen.findByLabelText('Engine');
    select('Engine', 'groq');
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await waitFor(() => expect(channel.called('start_import_audio_command')).toHaveLength(1));
    expect(channel.called('start_import_audio_command')[0]).toStrictEqual({
      sourcePath: WAV.path,
      title: 'standup',
      provider: 'groq',
    });
  });

  it.each([
    ['the check', { select_and_validate_audio_command: fail('Unsupported file format: txt') }, 'This file cannot be imported: Unsupported file format: txt'],
    ['the dialog', { select_and_validate_audio_command: fail('File dialog task failed: no portal') }, 'This file cannot be imported: File dialog task failed: no portal'],
  ])('shows the refusal of %s in its words', async (_what, script, text) => {
    install_scripted(script);
    render(<ImportPanel />);
    fireEvent.click(screen.getByRole('button', { name: 'Choose a file…' }));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(screen.queryByRole('button', { name: 'Import' })).toBeNull();
  });

  it('keeps the file and shows the refused start', async () => {
    install_scripted({
      ...MODELS,
      start_import_audio_command: fail(
        'Cannot start audio import while a recording is finishing saving. Wait for the recording to finish, then start the import.',
      ),
    });
    chosen_file.value = WAV;
    render(<ImportPanel />);
    await enabled('Import');
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The import did not start: Cannot start audio import while a recording is finishing saving. Wait for the recording to finish, then start the import.',
    );
    expect(screen.getByRole('button', { name: 'Import' })).toBeTruthy();
  });

  it('a closed dialog changes nothing', async () => {
    const channel = install_scripted({ select_and_validate_audio_command: null });
    render(<ImportPanel />);
    fireEvent.click(screen.getByRole('button', { name: 'Choose a file…' }));
    await waitFor(() => expect(channel.called('select_and_validate_audio_command')).toHaveLength(1));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(chosen_file.value).toBeNull();
  });
});

describe('the choices a form starts from', () => {
  const meeting = { meetingId: 'm1', meetingFolderPath: '/rec/Standup', meetingTitle: 'Standup' };
  const forms = [
    ['import', 'Import', () => render(<ImportPanel />), 'start_import_audio_command', { message: 'enqueued', jobId: 'j1' }],
    ['retranscription', 'Retranscribe', () => render(<Retranscribe {...meeting} />), 'start_retranscription_command',
      { message: 'enqueued', jobId: 'j1', meeting_id: 'm1' }],
  ] as const;

  it.each(forms)('the %s starts as offered with the model in use and the meeting language', async (_f, button, show, command, started) => {
    const channel = install_scripted({
      ...MODELS,
      api_get_transcript_config: { provider: 'localWhisper', model: 'tiny', apiKey: null },
      get_language_preference: 'de',
      [command]: started,
      jobs_list: [],
    });
    chosen_file.value = WAV;
    show();
    await enabled(button);
    expect(screen.queryByRole('option', { name: /default/ })).toBeNull();
    expect((screen.getByLabelText('Model') as HTMLSelectElement).value).toBe('tiny');
    expect((screen.getByLabelText('Language') as HTMLSelectElement).value).toBe('de');
    fireEvent.click(screen.getByRole('button', { name: button }));
    await waitFor(() => expect(channel.called(command)).toHaveLength(1));
    expect(channel.called(command)[0]).toMatchObject({ provider: 'localWhisper', model: 'tiny', language: 'de' });
  });

  it.each(forms)('the %s form passes the accessibility check', async (_f, button, show) => {
    install_scripted({ ...MODELS, api_get_transcript_config: { provider: 'localWhisper', model: 'tiny', apiKey: null }, get_language_preference: 'de', jobs_list: [] });
    chosen_file.value = WAV;
    show();
    await enabled(button);
    expect(await a11y_faults()).toEqual([]);
  });

  it.each([
    ['a model in use that is gone', { provider: 'localWhisper', model: 'small', apiKey: null }, 'localWhisper', 'tiny'],
    ['the other local engine', { provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null }, 'parakeet', 'parakeet-tdt-0.6b-v3-int8'],
    ['an unreadable setting', fail('db gone'), 'localWhisper', 'tiny'],
  ])('%s gives a model that is there', async (_what, config, provider, model) => {
    install_scripted({ ...MODELS, api_get_transcript_config: config, get_language_preference: fail('no') });
    chosen_file.value = WAV;
    render(<ImportPanel />);
    await enabled('Import');
    expect((screen.getByLabelText('Engine') as HTMLSelectElement).value).toBe(provider);
    expect((screen.getByLabelText('Model') as HTMLSelectElement).value).toBe(model);
    expect((screen.getByLabelText('Language') as HTMLSelectElement).value).toBe('auto');
  });

  it('an engine without a downloaded model cannot start and says where to get one', async () => {
    const channel = install_scripted({
      whisper_get_available_models: [whisper_model('small', 'Missing')],
      api_get_transcript_config: { provider: 'localWhisper', model: 'small', apiKey: null },
      get_language_preference: 'en',
    });
    chosen_file.value = WAV;
    render(<ImportPanel />);
    expect(await screen.findByText(/No model of this engine is downloaded: download one in Settings > Transcription/)).toBeTruthy();
    const start = screen.getByRole('button', { name: 'Import' }) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    fireEvent.submit(start.closest('form')!);
    expect(channel.called('start_import_audio_command')).toHaveLength(0);
  });
});

describe('a file dropped on the window', () => {
  it.each([
    ['file:///home/u/My%20Calls/caf%C3%A9.mp4\r\n', '/home/u/My Calls/café.mp4'],
    ['# a comment\nfile://localhost/tmp/a.wav', '/tmp/a.wav'],
    ['https://example.invalid/a.wav\nfile:///tmp/b.ogg', '/tmp/b.ogg'],
    ['file://otherhost/tmp/a.wav', null],
    ['', null],
  ])('%j names %j', (list, path) => {
    expect(dropped_path({ getData: (type: string) => (type === 'text/uri-list' ? list : '') })).toBe(path);
  });

  it('leaves a drop of plain text alone', () => {
    const channel = install_scripted({});
    route.value = { place: 'meetings' };
    const stop = follow_file_drops();
    const drop = new Event('drop', { cancelable: true }) as DragEvent;
    Object.defineProperty(drop, 'dataTransfer', { value: { types: ['text/plain'], getData: () => 'hello' } });
    window.dispatchEvent(drop);
    stop();
    expect(drop.defaultPrevented).toBe(false);
    expect(route.value).toEqual({ place: 'meetings' });
    expect(channel.calls).toEqual([]);
  });

  it('leads to the jobs place and has the backend check the file', async () => {
    const channel = install_scripted({ validate_audio_file_command: { ...WAV, path: '/tmp/call.mp4', format: 'MP4' } });
    const stop = follow_file_drops();
    const drop = new Event('drop', { cancelable: true }) as DragEvent;
    Object.defineProperty(drop, 'dataTransfer', {
      value: { types: ['text/uri-list'], getData: () => 'file:///tmp/call.mp4' },
    });
    window.dispatchEvent(drop);
    stop();
    expect(route.value).toEqual({ place: 'jobs' });
    await waitFor(() => expect(chosen_file.value?.format).toBe('MP4'));
    expect(channel.called('validate_audio_file_command')).toEqual([{ path: '/tmp/call.mp4' }]);
  });
});

describe('the retranscription of a meeting', () => {
  const meeting = { meetingId: 'm1', meetingFolderPath: '/rec/Standup', meetingTitle: 'Standup' };

  it('says what becomes of the transcript and the speaker names, and starts the whole meeting', async () => {
    const channel = install_scripted({
      ...MODELS,
      start_retranscription_command: { meeting_id: 'm1', message: 'Retranscription enqueued', jobId: 'r1' },
      jobs_list: [],
    });
    render(<Retranscribe {...meeting} />);
    expect(screen.getByText(/Speaker names you gave by hand are carried over/)).toBeTruthy();
    await screen.findByRole('option', { name: 'tiny' });
    select('Model', 'tiny');
    fireEvent.click(screen.getByRole('button', { name: 'Retranscribe' }));
    expect(await screen.findByRole('link', { name: 'Follow it in Jobs' })).toBeTruthy();
    expect(channel.called('start_retranscription_command')).toStrictEqual([
      { meetingId: 'm1', meetingFolderPath: '/rec/Standup', displayTitle: 'Standup', provider: 'localWhisper', model: 'tiny', force: false },
    ]);
    expect(channel.called('track_feature_used')).toEqual([{ featureName: 'retranscription' }]);
  });

  // The words that it is queued go with the job: another job's end leaves them, this one's end takes them away.
  it.each([
    { end: 'its completion', listed: [], event: ['job-completed', { id: 'r1', kind: 'retranscription', result: { kind: 'retranscription', meetingId: 'm1', segmentsCount: 3, speakerLabelRestoreDroppedCount: 0 } }] },
    { end: 'its failure', listed: [], event: ['job-failed', { id: 'r1', kind: 'retranscription', error: 'the model file is missing' }] },
    { end: 'an end the jobs list read after the start has', listed: [snapshot('r1', 'cancelled', { kind: 'retranscription', meetingId: 'm1' })], event: null },
  ] as const)('says the retranscription is queued until $end', async ({ listed, event }) => {
    const channel = install_scripted({
      ...MODELS,
      start_retranscription_command: { meeting_id: 'm1', message: 'Retranscription enqueued', jobId: 'r1' },
      jobs_list: listed,
    });
    const ended = vi.fn();
    render(<Retranscribe {...meeting} onEnded={ended} />);
    await screen.findByRole('option', { name: 'tiny' });
    select('Model', 'tiny');
    fireEvent.click(screen.getByRole('button', { name: 'Retranscribe' }));
    if (event) {
      expect((await screen.findByRole('status')).textContent).toBe('The retranscription is queued. Follow it in Jobs.');
      await waitFor(() => expect(channel.called('jobs_list')).toHaveLength(1));
      channel.emit('job-completed', { id: 'r2', kind: 'import', result: { kind: 'import', meetingId: 'm2', segmentsCount: 1 } });
      await new Promise((r) => setTimeout(r, 0));
      expect(screen.getByText(/The retranscription is queued/)).toBeTruthy();
      channel.emit(event[0], event[1]);
    }
    await waitFor(() => expect(ended).toHaveBeenCalledTimes(1));
    expect(screen.queryByText(/The retranscription is queued/)).toBeNull();
    expect(screen.getByRole('form', { name: 'Retranscribe' })).toBeTruthy();
  });

  it('starts from a point on only with a valid start, and shows a refusal', async () => {
    const channel = install_scripted({
      ...MODELS,
      start_retranscription_command: fail(
        'Cannot start retranscription while a recording is finishing saving. Wait for the recording to finish, then start the retranscription.',
      ),
    });
    render(<Retranscribe {...meeting} />);
    fireEvent.click(screen.getByLabelText(/From a point on/));
    const start = screen.getByRole('button', { name: 'Retranscribe' }) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    fireEvent.input(screen.getByLabelText('Start at (seconds)'), { target: { value: '90.5' } });
    await enabled('Retranscribe');
    fireEvent.click(start);
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The retranscription did not start: Cannot start retranscription while a recording is finishing saving. Wait for the recording to finish, then start the retranscription.',
    );
    expect(channel.called('start_retranscription_command')[0]).toMatchObject({ spanStartS: 90.5 });
  });
});
