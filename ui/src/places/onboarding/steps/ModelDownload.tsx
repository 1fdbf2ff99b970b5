// `model_download`: the speech model (a Parakeet or Whisper model downloaded here, or a remote provider with its
// key) and, when the summaries are to be written on this computer, the built-in summary model. Both can also
// be left for later: the settings offer the same.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { error_text } from '../../../bridge/channel';
import {
  api_save_transcript_config,
  parakeet_has_available_models,
  whisper_has_available_models,
} from '../../../bridge/commands';
import { DownloadRow } from '../../../components/DownloadRow';
import { ModelShelf, PARAKEET, WHISPER, type SpeechEngine } from '../../models/speech_engines';
import {
  builtin_failure,
  builtin_live,
  builtin_model,
  builtin_state,
  cancel_builtin,
  download_builtin,
  follow_builtin,
  read_builtin,
} from '../../models/builtin_model';
import { Continue, ErrorText, type StepProps } from './common';

export const shelves = { parakeet: new ModelShelf(PARAKEET), whisper: new ModelShelf(WHISPER) };
type SpeechChoice = 'parakeet' | 'whisper' | 'remote';
const choice = signal<SpeechChoice>('parakeet');

export const REMOTE_PROVIDERS: [string, string][] = [
  ['openai', 'OpenAI'],
  ['groq', 'Groq'],
  ['deepgram', 'Deepgram'],
  ['elevenLabs', 'ElevenLabs'],
];
const remote = signal({ provider: 'openai', model: '', apiKey: '' });
const remote_saved = signal<string | null>(null);
const remote_error = signal<string | null>(null);

async function save_remote(): Promise<void> {
  const r = remote.value;
  remote_saved.value = null;
  remote_error.value = null;
  try {
    await api_save_transcript_config({ provider: r.provider, model: r.model.trim(), apiKey: r.apiKey });
    remote_saved.value = `Transcripts will be written by ${r.provider} (${r.model.trim()}).`;
  } catch (error) {
    remote_error.value = `The provider was not saved: ${error_text(error)}`;
  }
}

function EngineModels({ shelf }: { shelf: ModelShelf }) {
  const models = shelf.models.value;
  const engine: SpeechEngine = shelf.engine;
  if (shelf.failure.value) return <ErrorText text={shelf.failure.value} />;
  if (!models) return <p role="status">Reading the {engine.title} models…</p>;
  const downloaded = models.filter((m) => shelf.state_of(m).kind === 'available');
  return (
    <div>
      {downloaded.length > 0 && (
        <p role="status">Already downloaded: {downloaded.map((m) => m.name).join(', ')}.</p>
      )}
      <table class="models" aria-label={`${engine.title} models`}>
        <thead>
          <tr>
            <th>Model</th>
            <th>Size</th>
            <th>State</th>
            <th>Actions</th>
          </tr>
        </thead>
        <tbody>
          {models.map((m) => (
            <DownloadRow
              key={m.name}
              name={m.name}
              size_mb={m.size_mb}
              detail={m.description}
              state={shelf.state_of(m)}
              in_use={shelf.in_use.value === m.name}
              by_hand={shelf.by_hand(m)}
              onDownload={() =>
                void shelf.download(m.name).then((ok) => {
                  // A model downloaded here is the one wanted unless another one is already in use.
                  if (ok && !shelf.in_use.value) void shelf.use(m.name);
                })
              }
              onCancel={() => void shelf.cancel(m.name)}
              onRetry={() => void shelf.download(m.name, true)}
              onUse={() => void shelf.use(m.name)}
            />
          ))}
        </tbody>
      </table>
      <div class="actions">
        <button type="button" onClick={() => void shelf.read()}>
          Check again
        </button>
      </div>
      {shelf.ready.value && <p role="status">Ready for transcripts: {shelf.ready.value}.</p>}
      <ErrorText text={shelf.ready_error.value} />
    </div>
  );
}

function RemoteProvider() {
  const r = remote.value;
  return (
    <form
      class="card"
      aria-label="Remote provider"
      onSubmit={(e) => {
        e.preventDefault();
        void save_remote();
      }}
    >
      <p>The audio of each meeting is sent to the provider you choose, with your key.</p>
      <label>
        Provider{' '}
        <select value={r.provider} onChange={(e) => (remote.value = { ...r, provider: (e.target as HTMLSelectElement).value })}>
          {REMOTE_PROVIDERS.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </label>{' '}
      <label>
        Model <input value={r.model} onInput={(e) => (remote.value = { ...r, model: (e.target as HTMLInputElement).value })} />
      </label>{' '}
      <label>
        API key{' '}
        <input
          type="password"
          autoComplete="off"
          value={r.apiKey}
          onInput={(e) => (remote.value = { ...r, apiKey: (e.target as HTMLInputElement).value })}
        />
      </label>
      <div class="actions">
        <button type="submit" disabled={!r.model.trim() || !r.apiKey}>
          Save the provider
        </button>
      </div>
      {remote_saved.value && <p role="status">{remote_saved.value}</p>}
      <ErrorText text={remote_error.value} />
    </form>
  );
}

function SummaryModel({ llm_choice, ollama_installed }: { llm_choice: string | null; ollama_installed: boolean }) {
  if (llm_choice === 'ollama') {
    return (
      <p>
        {ollama_installed
          ? 'Ollama writes the summaries: choose its model in Settings > Summary.'
          : 'Ollama was not found: install it and choose its model in Settings > Summary.'}
      </p>
    );
  }
  if (llm_choice !== 'builtin-ai') {
    return <p>{'The summary provider is set up later, in Settings > Summary.'}</p>;
  }
  const model = builtin_model.value;
  if (builtin_failure.value) return <ErrorText text={builtin_failure.value} />;
  if (!model) return <p role="status">Reading the summary model…</p>;
  return (
    <table class="models" aria-label="Summary model">
      <tbody>
        <DownloadRow
          name={model.name}
          label={model.display_name}
          size_mb={model.size_mb}
          detail={model.description}
          state={builtin_live.value ?? builtin_state(model.status)}
          onDownload={() => void download_builtin()}
          onCancel={() => void cancel_builtin()}
          onRetry={() => void download_builtin()}
        />
      </tbody>
    </table>
  );
}

export function ModelDownload({ status, busy, next }: StepProps) {
  const llm_choice = status.step_data.llm_choice;
  useEffect(() => {
    choice.value = 'parakeet';
    shelves.parakeet.reset();
    shelves.whisper.reset();
    builtin_live.value = null;
    const stops = [shelves.parakeet.follow(), shelves.whisper.follow(), follow_builtin()];
    void shelves.parakeet.read();
    void shelves.whisper.read();
    // Open the engine that already has a model, Parakeet when both or neither have one.
    Promise.all([
      parakeet_has_available_models().catch(() => false),
      whisper_has_available_models().catch(() => false),
    ]).then(([parakeet, whisper]) => {
      if (whisper && !parakeet) choice.value = 'whisper';
    });
    if (llm_choice === 'builtin-ai') void read_builtin();
    return () => stops.forEach((stop) => stop());
  }, [llm_choice]);

  return (
    <div class="step">
      <h2>Speech model</h2>
      <p>Transcripts are written by a speech model on this computer, or by a remote provider.</p>
      <div role="radiogroup" aria-label="Speech model source" class="actions">
        {(
          [
            ['parakeet', 'Parakeet (recommended)'],
            ['whisper', 'Whisper'],
            ['remote', 'Remote provider'],
          ] as [SpeechChoice, string][]
        ).map(([value, label]) => (
          <label class="choice" key={value}>
            <input type="radio" name="speech" checked={choice.value === value} onChange={() => (choice.value = value)} />
            {label}
          </label>
        ))}
      </div>
      {choice.value === 'remote' ? <RemoteProvider /> : <EngineModels shelf={shelves[choice.value]} />}
      <h2>Summary model</h2>
      <SummaryModel llm_choice={llm_choice} ollama_installed={status.step_data.ollama_installed} />
      <Continue busy={busy} onClick={() => void next()} />
    </div>
  );
}
