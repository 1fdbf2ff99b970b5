import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import type { OnboardingStatus } from '../../../bridge/commands';
import { install_scripted, fail } from '../../../test/scripted_channel';
import { fresh_status } from '../walk';
import { ModelDownload } from './ModelDownload';
import { Permissions } from './Permissions';
import { Welcome } from './Welcome';

function props(extra: Partial<OnboardingStatus['step_data']> = {}) {
  const next = vi.fn(async () => {});
  const status = { ...fresh_status(), step_data: { ...fresh_status().step_data, ...extra } };
  return { status, busy: false, next };
}

const audio = {
  trigger_microphone_permission: null,
  check_screen_recording_permission_command: true,
  is_audio_level_monitoring: false,
  get_audio_devices: [
    { name: 'Built-in Mic', device_type: 'Input' },
    { name: 'Speakers', device_type: 'Output' },
  ],
  start_audio_level_monitoring: null,
  stop_audio_level_monitoring: null,
};

describe('the permissions step', () => {
  it('shows the fixed screen-recording answer as fixed, and keeps the three answers', async () => {
    install_scripted({ ...audio, check_system_audio_permissions_command: true, get_system_audio_permission: 'granted' });
    const p = props();
    render(<Permissions {...p} />);
    expect((await screen.findByText(/the answer is always granted/)).textContent).toContain('Not asked for');
    await waitFor(() => expect(screen.getByLabelText('System audio permission').textContent).toBe('Granted'));
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    expect(p.next).toHaveBeenCalledWith({
      permissions: { microphone: 'granted', systemAudio: 'granted', screenRecording: 'granted' },
    });
    expect(screen.queryByLabelText('When the sound server does not answer')).toBeNull();
  });

  it('says what to do when the sound server does not answer, and asks again on request', async () => {
    const channel = install_scripted({
      ...audio,
      trigger_microphone_permission: fail('Failed to trigger microphone permission: Connection refused'),
      check_system_audio_permissions_command: false,
      get_system_audio_permission: 'unknown',
      trigger_system_audio_permission_command: fail('Connection refused'),
      request_screen_recording_permission_command: null,
    });
    render(<Permissions {...props()} />);
    const help = await screen.findByLabelText('When the sound server does not answer');
    expect(help.textContent).toContain('pactl info');
    expect(screen.getByLabelText('Microphone permission').textContent).toBe('Not granted');
    expect(screen.getByText(/Connection refused/)).toBeTruthy();
    fireEvent.click(within(help).getByRole('button', { name: 'Open the sound settings' }));
    fireEvent.click(screen.getByRole('button', { name: 'Ask again' }));
    await waitFor(() => expect(channel.commands()).toContain('trigger_system_audio_permission_command'));
    expect(channel.commands()).toContain('request_screen_recording_permission_command');
  });

  it('shows the levels of the microphone and the output while the test runs, and stops it on leaving', async () => {
    const channel = install_scripted({ ...audio, check_system_audio_permissions_command: true, get_system_audio_permission: 'granted' });
    const view = render(<Permissions {...props()} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Test the levels' }));
    await waitFor(() =>
      expect(channel.called('start_audio_level_monitoring')).toEqual([{ deviceNames: ['Built-in Mic', 'Speakers'] }]),
    );
    channel.emit('audio-levels', {
      timestamp: 1,
      levels: [
        { device_name: 'Built-in Mic', device_type: 'input', rms_level: 0.2, peak_level: 0.5, is_active: true },
        { device_name: 'Speakers', device_type: 'input', rms_level: 0, peak_level: 0, is_active: false },
      ],
    });
    await waitFor(() => expect(screen.getByLabelText('Level of Built-in Mic').getAttribute('aria-valuenow')).toBe('50'));
    expect(screen.getByText('Microphone: Built-in Mic')).toBeTruthy();
    expect(screen.getByText('Computer sound: Speakers')).toBeTruthy();
    view.unmount();
    await waitFor(() => expect(channel.commands()).toContain('stop_audio_level_monitoring'));
  });
});

const parakeet = [
  { name: 'parakeet-tdt-0.6b-v3-int8', path: '/m/p', size_mb: 670, quantization: 'Int8', speed: 'Fast', status: 'Missing', description: 'Int8' },
];
const whisper = [
  { name: 'tiny', path: '/m/t', size_mb: 74, accuracy: 'Decent', speed: 'Very Fast', status: 'Available', description: 'Fastest', is_custom: false, source_url: null },
  { name: 'base', path: '/m/b', size_mb: 142, accuracy: 'Good', speed: 'Fast', status: 'Missing', description: 'Balance', is_custom: false, source_url: null },
];

function models(script: Record<string, unknown> = {}) {
  return install_scripted({
    parakeet_get_available_models: parakeet,
    whisper_get_available_models: whisper,
    parakeet_has_available_models: false,
    whisper_has_available_models: true,
    api_save_transcript_config: { status: 'success', message: 'Transcript configuration saved successfully' },
    whisper_validate_model_ready: 'tiny',
    parakeet_validate_model_ready: 'parakeet-tdt-0.6b-v3-int8',
    builtin_ai_get_recommended_model: 'qwen3.5:2b',
    builtin_ai_get_model_info: {
      name: 'qwen3.5:2b', display_name: 'Qwen 3.5 2B', status: { type: 'not_downloaded' }, path: '/m/q.gguf',
      size_mb: 1500, context_size: 8192, description: 'Small', provider_name: 'Qwen', gguf_file: 'q.gguf',
    },
    ...script,
  });
}

describe('the model step', () => {
  it('opens the engine that has a model, in its "already downloaded" form, and makes it the one in use', async () => {
    const channel = models();
    render(<ModelDownload {...props()} />);
    expect((await screen.findByText(/Already downloaded/)).textContent).toBe('Already downloaded: tiny.');
    fireEvent.click(screen.getByRole('button', { name: 'Use tiny' }));
    expect(await screen.findByText('Ready for transcripts: tiny.')).toBeTruthy();
    expect(channel.called('api_save_transcript_config')).toEqual([{ provider: 'localWhisper', model: 'tiny' }]);
  });

  it('shows the model the settings name as in use and keeps it when another one is downloaded', async () => {
    const channel = models({
      api_get_transcript_config: { provider: 'localWhisper', model: 'tiny', apiKey: null },
      whisper_download_model: null,
    });
    render(<ModelDownload {...props()} />);
    await waitFor(() => expect(screen.getByLabelText('State of tiny').textContent).toContain('In use'));
    fireEvent.click(screen.getByRole('button', { name: 'Download base' }));
    await waitFor(() => expect(channel.called('whisper_download_model')).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 20));
    expect(channel.called('api_save_transcript_config')).toEqual([]);
  });

  it('sees a model placed by hand on "Check again" without leaving the step', async () => {
    let listed = parakeet;
    models({ whisper_has_available_models: false, parakeet_get_available_models: () => listed });
    render(<ModelDownload {...props()} />);
    expect(await screen.findByRole('button', { name: 'Download parakeet-tdt-0.6b-v3-int8' })).toBeTruthy();
    listed = [{ ...parakeet[0], status: 'Available' }];
    fireEvent.click(screen.getByRole('button', { name: 'Check again' }));
    expect(await screen.findByRole('button', { name: 'Use parakeet-tdt-0.6b-v3-int8' })).toBeTruthy();
  });

  it('follows a download by its events, and offers a retry after it failed, in words, for the model in use too', async () => {
    let finish: (v: unknown) => void = () => {};
    const channel = models({
      // The settings name a model that is not on disk: it is never said to be in use.
      api_get_transcript_config: { provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null },
      whisper_has_available_models: false,
      parakeet_download_model: () => new Promise((resolve) => (finish = resolve)),
      parakeet_cancel_download: null,
      parakeet_retry_download: null,
    });
    render(<ModelDownload {...props()} />);
    const state = () => screen.getByLabelText('State of parakeet-tdt-0.6b-v3-int8').textContent;
    const download = await screen.findByRole('button', { name: 'Download parakeet-tdt-0.6b-v3-int8' });
    expect(state()).toBe(' Not downloaded');
    fireEvent.click(download);
    channel.emit('parakeet-model-download-progress', { modelName: 'parakeet-tdt-0.6b-v3-int8', progress: 42, downloaded_mb: 281.4, total_mb: 670, speed_mbps: 12.5, status: 'downloading' });
    await waitFor(() =>
      expect(screen.getByLabelText('State of parakeet-tdt-0.6b-v3-int8').textContent).toContain('Downloading 42%'),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Cancel the download of parakeet-tdt-0.6b-v3-int8' }));
    expect(channel.called('parakeet_cancel_download')).toEqual([{ modelName: 'parakeet-tdt-0.6b-v3-int8' }]);
    channel.emit('parakeet-model-download-error', { modelName: 'parakeet-tdt-0.6b-v3-int8', error: 'Download cancelled' });
    finish(null);
    const retry = await screen.findByRole('button', { name: 'Retry the download of parakeet-tdt-0.6b-v3-int8' });
    expect(state()).toMatch(/^ Download failed: Download cancelled/);
    expect(state()).not.toContain('In use');
    fireEvent.click(retry);
    await waitFor(() => expect(channel.called('parakeet_retry_download')).toHaveLength(1));
  });

  it('uses a model as soon as its download has ended', async () => {
    let listed = parakeet;
    const channel = models({
      whisper_has_available_models: false,
      parakeet_get_available_models: () => listed,
      parakeet_download_model: () => {
        listed = [{ ...parakeet[0], status: 'Available' }];
        return null;
      },
    });
    render(<ModelDownload {...props()} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Download parakeet-tdt-0.6b-v3-int8' }));
    expect(await screen.findByText('Ready for transcripts: parakeet-tdt-0.6b-v3-int8.')).toBeTruthy();
    expect(channel.called('api_save_transcript_config')).toEqual([
      { provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8' },
    ]);
  });

  it('shows why a model is not ready', async () => {
    models({ whisper_validate_model_ready: fail('Failed to load model tiny: bad magic') });
    render(<ModelDownload {...props()} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Use tiny' }));
    expect((await screen.findByRole('alert')).textContent).toContain('Failed to load model tiny: bad magic');
  });

  it('saves a remote provider with its key', async () => {
    const channel = models();
    render(<ModelDownload {...props()} />);
    fireEvent.click(await screen.findByRole('radio', { name: 'Remote provider' }));
    fireEvent.input(screen.getByLabelText('Model'), { target: { value: 'whisper-1' } });
    fireEvent.input(screen.getByLabelText('API key'), { target: { value: 'sk-test' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save the provider' }));
    await waitFor(() =>
      expect(channel.called('api_save_transcript_config')).toEqual([
        { provider: 'openai', model: 'whisper-1', apiKey: 'sk-test' },
      ]),
    );
  });

  it('downloads the recommended summary model with its progress', async () => {
    const channel = models({ builtin_ai_download_model: () => new Promise(() => {}) });
    render(<ModelDownload {...props({ llm_choice: 'builtin-ai' })} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Download Qwen 3.5 2B' }));
    expect(channel.called('builtin_ai_download_model')).toEqual([{ modelName: 'qwen3.5:2b' }]);
    channel.emit('builtin-ai-download-progress', { model: 'qwen3.5:2b', progress: 30, status: 'downloading' });
    await waitFor(() => expect(screen.getByLabelText('State of Qwen 3.5 2B').textContent).toContain('Downloading 30%'));
    channel.emit('builtin-ai-download-error', { model: 'qwen3.5:2b', error: 'Failed to download from all sources: x' });
    expect(await screen.findByRole('button', { name: 'Retry the download of Qwen 3.5 2B' })).toBeTruthy();
  });
});

describe('the welcome step', () => {
  it('sets the language and keeps it for the next run', async () => {
    const channel = install_scripted({ get_language_preference: 'auto', set_language_preference: null, check_halvy_edition_database: null });
    render(<Welcome {...props()} />);
    fireEvent.change(await screen.findByLabelText(/Language spoken/), { target: { value: 'fr' } });
    await waitFor(() => expect(window.localStorage.getItem('corvane.language')).toBe('fr'));
    expect(channel.called('set_language_preference')).toEqual([{ language: 'fr' }]);
    window.localStorage.clear();
  });

  it("brings in the older edition's meetings into the database that exists", async () => {
    const channel = install_scripted({
      get_language_preference: 'auto',
      check_halvy_edition_database: { exists: true, size: 4096 },
      import_halvy_edition_meetings: { imported: 3, skipped_existing: 1, files_copied: 2 },
    });
    render(<Welcome {...props()} />);
    fireEvent.click(await screen.findByRole('button', { name: /Bring in the Halvy edition/ }));
    expect((await screen.findByText(/Imported 3/)).textContent).toBe(
      'Imported 3 meeting(s); 1 were already here; 2 meeting folder(s) copied.',
    );
    expect(channel.commands()).not.toContain('import_and_initialize_database');
  });
});
