// Settings > Transcription: who writes the transcripts (a local engine or a provider with its own address and
// its key kept sealed by the backend), the Whisper and Parakeet models with their downloads, Whisper models added from the model hub, and custom words, the initial prompt and voice
// activity.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api_save_transcript_config } from '../../../bridge/commands';
import {
  api_get_transcript_api_key,
  api_get_transcript_config,
  get_custom_words_config,
  get_initial_prompt_config,
  get_provider_presets,
  get_vad_config,
  hf_add_custom_model,
  hf_cancel_download,
  hf_get_custom_models,
  hf_list_repo_models,
  hf_parse_input,
  hf_validate_url,
  hf_remove_custom_model,
  list_transcription_models,
  open_models_folder,
  open_parakeet_models_folder,
  parakeet_delete_corrupted_model,
  parakeet_get_models_directory,
  save_custom_words_config,
  save_initial_prompt_config,
  save_vad_config,
  test_transcription_provider,
  whisper_delete_corrupted_model,
  whisper_get_models_directory,
  type HubUrl,
  type RepoModelFile,
  type ProviderPreset,
  type TranscriptConfig,
} from '../../../bridge/settings';
import { model_changed, type ModelChoice } from '../../../app/usage';
import { DownloadRow } from '../../../components/DownloadRow';
import { count_of, format_bytes } from '../../../components/format';
import { CustomWordsEditor } from '../transcription/CustomWords';
import { ModelShelf, PARAKEET, WHISPER } from '../../models/speech_engines';
import { Action, ErrorText, Group, KeySaveButton, OutcomeText, RecordForm, Shown, answer_words, useOutcome, useRead, useStoredKey, useUnsaved, type FieldLabels } from './common';

// The shelves outlive the section, so a download started here still shows its progress when the section opens again.
export const settings_shelves = { whisper: new ModelShelf(WHISPER), parakeet: new ModelShelf(PARAKEET) };

function Provider() {
  const [presets] = useRead(get_provider_presets, 'The providers');
  const [config, , set] = useRead(api_get_transcript_config, 'The transcript provider');
  const [saved, save, saving] = useOutcome();
  const [tested, test] = useOutcome();
  const [listed, list] = useOutcome();
  const [models, setModels] = useState<string[] | null>(null);
  const current: TranscriptConfig = config.kind === 'ready' && config.value ? config.value : { provider: 'parakeet', model: '', apiKey: null };
  const provider = current.provider;
  const key = useStoredKey(provider, config.kind === 'ready' ? api_get_transcript_api_key : null);
  const unsaved = useUnsaved('the transcript provider');
  // The provider and model as stored, before this form's edits: a save is a change of model only when it differs.
  const stored = useRef<ModelChoice | null>(null);
  if (config.kind === 'ready' && stored.current === null && config.value) {
    stored.current = { provider: config.value.provider, model: config.value.model };
  }
  if (presets.kind !== 'ready') return <Group title="Transcript provider"><Shown read={presets}>{() => null}</Shown></Group>;
  if (config.kind === 'failed') return <Group title="Transcript provider"><ErrorText text={config.text} /></Group>;
  const preset: ProviderPreset | undefined = presets.value.find((p) => p.name === provider);
  const change = (next: Partial<TranscriptConfig>) => {
    unsaved.changed();
    set({ ...current, ...next });
  };
  const base = () => ({
    provider: current.provider,
    model: current.model.trim(),
    ...(current.baseUrl || preset?.requiresBaseUrl ? { baseUrl: current.baseUrl ?? '' } : {}),
  });
  // A save changes the stored key only when the person changed the field; a test uses the key as shown.
  const as_saved = () => ({ ...base(), ...(preset?.requiresApiKey ? key.sent() : {}) });
  const as_tested = () => ({ ...base(), ...(preset?.requiresApiKey ? { apiKey: key.shown ?? '' } : {}) });
  return (
    <Group title="Transcript provider">
      <form
        aria-label="Transcript provider"
        onSubmit={(e) => {
          e.preventDefault();
          void save(() => api_save_transcript_config(as_saved()), 'The provider was not saved', () =>
            `Transcripts will be written by ${preset?.displayName ?? provider} (${current.model.trim()}).`,
          ).then((done) => {
            if (!done) return;
            unsaved.saved();
            const now = { provider: current.provider, model: current.model.trim() };
            model_changed(stored.current, now);
            stored.current = now;
            // The engines' "In use" follows the settings just saved.
            Object.values(settings_shelves).forEach((shelf) => void shelf.read());
          });
        }}
      >
        <label>
          Provider{' '}
          <select
            value={provider}
            onChange={(e) => {
              const name = (e.target as HTMLSelectElement).value;
              const p = presets.value.find((x) => x.name === name);
              setModels(null);
              change({ provider: name, model: p?.defaultModel ?? '', baseUrl: p?.defaultBaseUrl });
            }}
          >
            {presets.value.map((p) => (
              <option key={p.name} value={p.name}>
                {p.displayName}
              </option>
            ))}
          </select>
        </label>{' '}
        <label>
          Model{' '}
          <input type="text" list="transcript-models" value={current.model} onInput={(e) => change({ model: (e.target as HTMLInputElement).value })} />
        </label>
        <datalist id="transcript-models">
          {(models ?? preset?.availableModels ?? []).map((m) => (
            <option key={m} value={m} />
          ))}
        </datalist>{' '}
        {(preset?.requiresBaseUrl || current.baseUrl !== undefined) && (
          <label>
            Address{' '}
            <input type="url" value={current.baseUrl ?? ''} onInput={(e) => change({ baseUrl: (e.target as HTMLInputElement).value })} />
          </label>
        )}{' '}
        {preset?.requiresApiKey && (
          <label>
            Key{' '}
            <input type="password" autocomplete="off" disabled={key.shown === null} value={key.shown ?? ''} onInput={unsaved.typed(key.type)} />
          </label>
        )}{' '}
        <KeySaveButton label="Save provider" saving={saving} with_key={!!preset?.requiresApiKey && 'apiKey' in key.sent()} />{' '}
        {preset && preset.providerType !== 'LocalBatch' && (
          <>
            <button
              type="button"
              onClick={() =>
                void test(() => test_transcription_provider(as_tested()), 'The provider test failed', (r) =>
                  r.success ? 'The provider answered.' : `The provider did not answer: ${answer_words(r.error)}`,
                )
              }
            >
              Test provider
            </button>{' '}
            <button
              type="button"
              onClick={() =>
                void list(
                  () => list_transcription_models(provider, key.shown ?? '', current.baseUrl ?? preset.defaultBaseUrl ?? ''),
                  'The models could not be listed',
                  (found) => {
                    setModels(found);
                    return `${count_of(found.length, 'model')} offered.`;
                  },
                )
              }
            >
              List the provider's models
            </button>
          </>
        )}
        <ErrorText text={key.error} />
        <OutcomeText outcome={saved} />
        <OutcomeText outcome={tested} />
        <OutcomeText outcome={listed} />
      </form>
    </Group>
  );
}

function EngineModels(p: {
  shelf: ModelShelf;
  directory: () => Promise<string>;
  open: () => Promise<unknown>;
  remove_damaged: (name: string) => Promise<unknown>;
}) {
  const { shelf } = p;
  const title = shelf.engine.title;
  const [dir] = useRead(p.directory, `The ${title} models folder`);
  const [removed, remove] = useOutcome();
  useEffect(() => {
    void shelf.read();
    return shelf.follow();
  }, [shelf]);
  const models = shelf.models.value;
  // In use is what the transcription settings name, loaded by an engine or not.
  const in_use = shelf.in_use.value;
  return (
    <Group title={`${title} models`}>
      <p>In use: {in_use ?? 'none'}</p>
      <ErrorText text={shelf.failure.value} />
      {models && (
        <table class="models" aria-label={`${title} models`}>
          <tbody>
            {models.map((m) => {
              const state = shelf.state_of(m);
              return (
                <DownloadRow
                  key={m.name}
                  name={m.name}
                  size_mb={m.size_mb}
                  detail={m.description}
                  state={state}
                  in_use={in_use === m.name}
                  by_hand={shelf.by_hand(m)}
                  onDownload={() => void shelf.download(m.name)}
                  onCancel={() => void shelf.cancel(m.name)}
                  onRetry={() =>
                    state.kind === 'corrupted'
                      ? void remove(() => p.remove_damaged(m.name), `The damaged ${m.name} was not removed`).then((done) =>
                          done ? shelf.download(m.name) : undefined,
                        )
                      : void shelf.download(m.name, true)
                  }
                  onUse={() => void shelf.use(m.name)}
                />
              );
            })}
          </tbody>
        </table>
      )}
      <button type="button" onClick={() => void shelf.read()}>
        Check again
      </button>
      <ErrorText text={shelf.ready_error.value} />
      <OutcomeText outcome={removed} />
      <Shown read={dir}>{(path) => <p class="muted">Kept in {path}</p>}</Shown>
      <Action label={`Open the ${title} models folder`} run={p.open} failed="The folder did not open" />
    </Group>
  );
}

function HubModels() {
  const [custom, again] = useRead(hf_get_custom_models, 'The added models');
  const [input, setInput] = useState('');
  const [files, setFiles] = useState<(RepoModelFile | HubUrl)[] | null>(null);
  const [found, look] = useOutcome();
  const [added, add, adding] = useOutcome();
  const [removed, remove] = useOutcome();
  const add_file = (url: string) =>
    void add(
      async () => {
        // The link is checked before anything is downloaded.
        await hf_validate_url(url);
        return hf_add_custom_model(url);
      },
      'The model was not added',
      () => 'Model added.',
    ).then(() => again());
  return (
    <Group title="Whisper models from the model hub">
      <form
        aria-label="Add a model from the hub"
        onSubmit={(e) => {
          e.preventDefault();
          setFiles(null);
          void look(async () => {
            const parsed = await hf_parse_input(input.trim());
            if (parsed.type === 'Repo') setFiles(await hf_list_repo_models(parsed.repoId));
            else setFiles([parsed]);
          }, 'The link was not understood');
        }}
      >
        <label>
          Link or repository{' '}
          <input type="text" value={input} onInput={(e) => setInput((e.target as HTMLInputElement).value)} />
        </label>{' '}
        <button type="submit">Look up</button>
        <OutcomeText outcome={found} />
      </form>
      {files && (
        <ul aria-label="Model files">
          {files.map((f) => (
            <li key={f.downloadUrl}>
              {f.displayName} {'sizeBytes' in f && f.sizeBytes ? `(${format_bytes(f.sizeBytes)})` : ''}{' '}
              <button type="button" disabled={adding} onClick={() => add_file(f.downloadUrl)}>
                Add {f.filename}
              </button>
            </li>
          ))}
        </ul>
      )}
      {adding && <Action label="Cancel the model download" run={hf_cancel_download} failed="The download was not cancelled" />}
      <OutcomeText outcome={added} />
      <Shown read={custom}>
        {(list) =>
          list.length === 0 ? (
            <p class="muted">No model added.</p>
          ) : (
            <ul aria-label="Added models">
              {list.map((m) => (
                <li key={m.filename}>
                  {m.displayName} ({format_bytes(m.fileSizeBytes)}){!m.isValid && ' — damaged'}{' '}
                  <button
                    type="button"
                    onClick={() =>
                      void remove(() => hf_remove_custom_model(m.filename), `${m.displayName} was not removed`).then(() => again())
                    }
                  >
                    Remove {m.displayName}
                  </button>
                </li>
              ))}
            </ul>
          )
        }
      </Shown>
      <OutcomeText outcome={removed} />
    </Group>
  );
}

const CUSTOM_WORDS_LABELS: FieldLabels = {
  enabled: 'Correct the transcript towards the custom words',
  matching_threshold: 'Matching threshold of the custom words (each word may have its own)',
};

const PROMPT_LABELS: FieldLabels = {
  enabled: 'Give the speech model the prompt below',
  default_prompt: 'Prompt: words the speech model expects to hear',
};

// The frame counts are of the speech detector's frames; the thresholds are speech probabilities.
const VAD_LABELS: FieldLabels = {
  enabled: 'Smooth the speech detection (off: only the silence that ends speech counts)',
  prefill_frames: 'Audio kept from before speech starts (frames, 0 or more)',
  onset_frames: 'Speech heard before speech counts as started (frames, 0 or more)',
  hangover_frames: 'Pause allowed inside speech before it ends (frames, 0 or more)',
  speech_threshold: 'Speech starts above this probability (0 to 1)',
  silence_threshold: 'Speech stops below this probability (0 to 1)',
  redemption_time_ms: 'Silence that ends speech (milliseconds, 0 to 4294967295)',
};

export function TranscriptionSection() {
  return (
    <>
      <Provider />
      <EngineModels
        shelf={settings_shelves.whisper}
        directory={whisper_get_models_directory}
        open={open_models_folder}
        remove_damaged={whisper_delete_corrupted_model}
      />
      <HubModels />
      <EngineModels
        shelf={settings_shelves.parakeet}
        directory={parakeet_get_models_directory}
        open={open_parakeet_models_folder}
        remove_damaged={parakeet_delete_corrupted_model}
      />
      <RecordForm title="Custom words" read={get_custom_words_config} save={save_custom_words_config} labels={CUSTOM_WORDS_LABELS} editors={{ words: CustomWordsEditor }} />
      <RecordForm title="Initial prompt" read={get_initial_prompt_config} save={save_initial_prompt_config} labels={PROMPT_LABELS} />
      <RecordForm title="Voice activity" read={get_vad_config} save={save_vad_config} labels={VAD_LABELS} />
    </>
  );
}
