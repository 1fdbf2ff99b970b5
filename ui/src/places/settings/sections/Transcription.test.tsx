import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { fail, install_scripted, type Answer } from '../../../test/scripted_channel';
import { settings_shelves, TranscriptionSection } from './Transcription';
import { a11y_faults } from '../../../test/axe';
import { SettingsPlace } from '../SettingsPlace';
import { whisper_model } from '../../models/models.fixture';
import type { EngineModelStatus } from '../../../bridge/commands';

const PRESETS = [
  { name: 'localWhisper', displayName: 'Whisper (Local)', providerType: 'LocalBatch', defaultModel: 'small', preferredSampleRate: 16000, requiresApiKey: false, requiresBaseUrl: false, supportsInterimResults: false, supportsDiarization: false, availableModels: [] },
  { name: 'groq', displayName: 'Groq', providerType: 'RemoteBatch', defaultBaseUrl: 'https://api.groq.com/openai', defaultModel: 'whisper-large-v3', preferredSampleRate: 16000, requiresApiKey: true, requiresBaseUrl: false, supportsInterimResults: false, supportsDiarization: false, availableModels: ['whisper-large-v3'] },
];

function transcription(overrides: Record<string, Answer | unknown> = {}) {
  return install_scripted({
    get_provider_presets: PRESETS,
    api_get_transcript_config: { provider: 'localWhisper', model: 'small', apiKey: null },
    api_get_transcript_api_key: '',
    whisper_get_available_models: [whisper_model('tiny', 'Missing'), whisper_model('small', 'Available')],
    whisper_get_models_directory: '/home/u/.local/share/models',
    hf_get_custom_models: [],
    parakeet_get_available_models: [],
    parakeet_get_models_directory: '/home/u/.local/share/parakeet',
    get_custom_words_config: { enabled: true, matching_threshold: 0.2, words: [] },
    get_initial_prompt_config: { enabled: false, default_prompt: 'Meeting.' },
    get_vad_config: { enabled: true, prefill_frames: 14, onset_frames: 1, hangover_frames: 14, speech_threshold: 0.3, silence_threshold: 0.2, redemption_time_ms: 500 },
    ...overrides,
  });
}

beforeEach(() => {
  settings_shelves.whisper.reset();
  settings_shelves.parakeet.reset();
});

describe('Settings > Transcription', () => {
  it('downloads a Whisper model with its progress and cancels it', async () => {
    let end: (v: unknown) => void = () => {};
    const channel = transcription({
      whisper_download_model: () => new Promise((_, reject) => (end = reject)),
      whisper_cancel_download: () => {
        end('Download cancelled');
        return null;
      },
    });
    render(<TranscriptionSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Download tiny' }));
    channel.emit('model-download-progress', { modelName: 'tiny', progress: 42 });
    expect((await screen.findByLabelText('State of tiny')).textContent).toContain('Downloading 42%');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel the download of tiny' }));
    await waitFor(() => expect(screen.getByLabelText('State of tiny').textContent).toContain('Download failed: Download cancelled'));
    expect(channel.called('whisper_cancel_download')).toEqual([{ modelName: 'tiny' }]);
    expect(screen.getByLabelText('State of small').textContent).toContain('In use');
  });

  it('says which model is in use from the transcription settings, before any engine has loaded one', async () => {
    transcription({ api_get_transcript_config: { provider: 'localWhisper', model: 'tiny', apiKey: null } });
    render(<TranscriptionSection />);
    const whisper = await screen.findByRole('region', { name: 'Whisper models' });
    expect(await within(whisper).findByText('In use: tiny')).toBeTruthy();
    expect(within(screen.getByRole('region', { name: 'Parakeet models' })).getByText('In use: none')).toBeTruthy();
  });

  it('keeps the provider\'s own address here and the summaries\' custom endpoint out', async () => {
    transcription({ api_get_transcript_config: { provider: 'groq', model: 'whisper-large-v3', apiKey: null, baseUrl: 'https://api.groq.com/openai' } });
    render(<TranscriptionSection />);
    const form = await screen.findByRole('form', { name: 'Transcript provider' });
    expect((within(form).getByLabelText('Address') as HTMLInputElement).value).toBe('https://api.groq.com/openai');
    expect(screen.queryByRole('region', { name: 'Custom OpenAI-compatible endpoint' })).toBeNull();
  });

  it('saves a remote provider with the key the backend keeps for it', async () => {
    const channel = transcription({
      api_get_transcript_config: { provider: 'groq', model: 'whisper-large-v3', apiKey: null },
      api_get_transcript_api_key: 'gsk-old',
      api_save_transcript_config: { status: 'success', message: 'saved' },
    });
    render(<TranscriptionSection />);
    const form = await screen.findByRole('form', { name: 'Transcript provider' });
    await waitFor(() => expect((within(form).getByLabelText('Key') as HTMLInputElement).value).toBe('gsk-old'));
    fireEvent.input(within(form).getByLabelText('Key'), { target: { value: 'gsk-new' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Save provider' }));
    expect(await within(form).findByText('Transcripts will be written by Groq (whisper-large-v3).')).toBeTruthy();
    expect(channel.called('api_save_transcript_config')).toEqual([{ provider: 'groq', model: 'whisper-large-v3', apiKey: 'gsk-new' }]);
    expect(channel.called('api_get_transcript_api_key')).toEqual([{ provider: 'groq' }]);
    expect(channel.called('track_model_changed')).toEqual([]); // a new key is no new model
  });

  it.each([
    ['could not be read', fail('keyring locked'), null, { provider: 'groq', model: 'whisper-large-v2' }],
    ['has not answered', () => new Promise(() => {}), null, { provider: 'groq', model: 'whisper-large-v2' }],
    ['was emptied', 'gsk-old', '', { provider: 'groq', model: 'whisper-large-v2', apiKey: '' }],
  ])('leaves the stored key alone unless it was typed: a key that %s', async (_, read_key, typed, sent) => {
    const channel = transcription({
      api_get_transcript_config: { provider: 'groq', model: 'whisper-large-v3', apiKey: null },
      api_get_transcript_api_key: read_key,
      api_save_transcript_config: { status: 'success', message: 'saved' },
    });
    render(<TranscriptionSection />);
    const form = await screen.findByRole('form', { name: 'Transcript provider' });
    if (typed !== null) {
      await waitFor(() => expect((within(form).getByLabelText('Key') as HTMLInputElement).disabled).toBe(false));
      fireEvent.input(within(form).getByLabelText('Key'), { target: { value: typed } });
    }
    fireEvent.input(within(form).getByLabelText('Model'), { target: { value: 'whisper-large-v2' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Save provider' }));
    expect(await within(form).findByText('Transcripts will be written by Groq (whisper-large-v2).')).toBeTruthy();
    expect(channel.called('api_save_transcript_config')).toEqual([sent]);
    expect(channel.called('track_model_changed')).toEqual([
      { oldProvider: 'groq', oldModel: 'whisper-large-v3', newProvider: 'groq', newModel: 'whisper-large-v2' },
    ]);
  });

  it('adds a model from a hub repository and lists it', async () => {
    let added: unknown[] = [];
    const channel = transcription({
      hf_get_custom_models: () => added,
      hf_parse_input: { type: 'Repo', repoId: 'org/whisper-x' },
      hf_list_repo_models: [{ filename: 'x.bin', displayName: 'Whisper X', downloadUrl: 'https://hub/x.bin', repoId: 'org/whisper-x', sizeBytes: 1_000_000 }],
      hf_validate_url: { originalUrl: 'https://hub/x.bin', filename: 'x.bin', displayName: 'Whisper X', downloadUrl: 'https://hub/x.bin', repoId: 'org/whisper-x' },
      hf_add_custom_model: () => {
        added = [{ id: 'x', displayName: 'Whisper X', filename: 'x.bin', fileSizeBytes: 1_000_000, sourceUrl: null, isValid: true }];
        return null;
      },
    });
    render(<TranscriptionSection />);
    const form = await screen.findByRole('form', { name: 'Add a model from the hub' });
    fireEvent.input(within(form).getByLabelText('Link or repository'), { target: { value: 'org/whisper-x' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Look up' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Add x.bin' }));
    expect(await screen.findByRole('button', { name: 'Remove Whisper X' })).toBeTruthy();
    expect(channel.called('hf_add_custom_model')).toEqual([{ url: 'https://hub/x.bin' }]);
  });

  it('says a failed download can be placed by hand, and sees the file once the window regains focus', async () => {
    let tiny: EngineModelStatus = 'Missing';
    transcription({
      whisper_get_available_models: () => [whisper_model('tiny', tiny), whisper_model('small', 'Available')],
      whisper_download_model: fail('HTTP 403 Forbidden'),
    });
    render(<TranscriptionSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Download tiny' }));
    const state = screen.getByLabelText('State of tiny');
    await waitFor(() => expect(state.textContent).toContain('Download failed: HTTP 403 Forbidden'));
    expect(state.textContent).toContain('place it by hand: put the model file at /m/tiny.bin, then press "Check again"');
    tiny = 'Available';
    fireEvent.focus(window);
    await waitFor(() => expect(screen.getByLabelText('State of tiny').textContent).toContain('Downloaded'));
  });

  it.each([
    ['get_provider_presets', 'The providers could not be read: db gone'],
    ['api_get_transcript_config', 'The transcript provider could not be read: db gone'],
    ['whisper_get_available_models', 'The Whisper models could not be listed: db gone'],
    ['hf_get_custom_models', 'The added models could not be read: db gone'],
    ['get_vad_config', 'Voice activity could not be read: db gone'],
  ])('shows a failed %s where it is read', async (command, words) => {
    transcription({ [command]: fail('db gone') });
    render(<TranscriptionSection />);
    expect(await screen.findByText(words)).toBeTruthy();
  });
});

describe('Settings > Transcription for a screen reader', () => {
  it('passes the accessibility check, every record field named with its unit and range', async () => {
    transcription({
      get_custom_words_config: { enabled: true, matching_threshold: 0.2, words: [{ word: 'Corvane', category: null, threshold: 0.3 }] },
      get_initial_prompt_config: { enabled: false, default_prompt: 'Meeting discussion with team members.' },
    });
    render(<SettingsPlace section="transcription" />);
    await waitFor(() => expect(screen.queryAllByText('Reading…')).toEqual([]));
    await screen.findByLabelText('Silence that ends speech (milliseconds, 0 to 4294967295)');
    expect(await a11y_faults()).toEqual([]);
  });
});
