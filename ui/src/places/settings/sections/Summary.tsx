// Settings > Summary: the provider and model that write summaries with their key, the custom OpenAI-compatible
// endpoint, the providers' model lists' cache, Ollama's models (pull with progress, delete, context size), the built-in models (download with
// progress, cancel, delete, readiness), and the account profile.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { error_text } from '../../../bridge/channel';
import { builtin_ai_cancel_download, builtin_ai_download_model, get_ollama_models, type BuiltinModelStatus } from '../../../bridge/commands';
import { EVENTS, on } from '../../../bridge/events';
import {
  OLLAMA_EVENTS,
  api_delete_api_key,
  api_get_api_key,
  api_get_model_config,
  api_get_profile,
  api_save_model_config,
  api_save_profile,
  api_update_profile,
  builtin_ai_delete_model,
  builtin_ai_is_model_ready,
  builtin_ai_list_models,
  clear_llm_models_cache,
  clear_provider_models_cache,
  delete_ollama_model,
  get_ollama_model_context,
  pull_ollama_model,
  type ModelConfig,
} from '../../../bridge/settings';
import { DownloadRow, type DownloadState } from '../../../components/DownloadRow';
import { builtin_state } from '../../models/builtin_model';
import { CustomEndpoint } from '../summary/CustomEndpoint';
import { Templates } from '../summary/Templates';
import { missing_words } from '../../models/ollama_words';
import { model_changed, type ModelChoice } from '../../../app/usage';
import { Action, ErrorText, Group, KeySaveButton, OutcomeText, Shown, answer_words, useOutcome, useRead, useStoredKey, useUnsaved } from './common';

export const SUMMARY_PROVIDERS: [string, string][] = [
  ['builtin-ai', 'Built-in AI'],
  ['ollama', 'Ollama'],
  ['openai', 'OpenAI'],
  ['claude', 'Claude'],
  ['groq', 'Groq'],
  ['openrouter', 'OpenRouter'],
  ['custom-openai', 'Custom OpenAI'],
];
const KEYED = new Set(['openai', 'claude', 'groq', 'openrouter']);
const EMPTY: ModelConfig = {
  provider: 'builtin-ai',
  model: '',
  whisperModel: 'small',
  apiKey: null,
  ollamaEndpoint: null,
  customOpenAIEndpoint: null,
  customOpenAIModel: null,
};

function ModelSettings() {
  const [read, , set] = useRead(api_get_model_config, 'The summary model');
  const [saved, save, saving] = useOutcome();
  const [deleted, remove] = useOutcome();
  const c = read.kind === 'ready' ? (read.value ?? EMPTY) : EMPTY;
  const key = useStoredKey(c.provider, read.kind === 'ready' && KEYED.has(c.provider) ? api_get_api_key : null);
  const unsaved = useUnsaved('the summary model');
  // The model as stored, before this form's edits: a save is a change of model only when it differs.
  const stored = useRef<ModelChoice | null>(null);
  if (read.kind === 'ready' && stored.current === null && read.value) {
    stored.current = { provider: read.value.provider, model: read.value.model };
  }
  if (read.kind !== 'ready') return <Group title="Summary model"><Shown read={read}>{() => null}</Shown></Group>;
  const change = (next: Partial<ModelConfig>) => {
    unsaved.changed();
    set({ ...c, ...next });
  };
  return (
    <Group title="Summary model">
      <form
        aria-label="Summary model"
        onSubmit={(e) => {
          e.preventDefault();
          void save(
            () =>
              api_save_model_config({
                provider: c.provider,
                model: c.model.trim(),
                whisperModel: c.whisperModel,
                ...(KEYED.has(c.provider) ? key.sent() : {}),
                ...(c.provider === 'ollama' && c.ollamaEndpoint ? { ollamaEndpoint: c.ollamaEndpoint.trim() } : {}),
              }),
            'The summary model was not saved',
            () => 'Summary model saved.',
          ).then((done) => {
            if (!done) return;
            unsaved.saved();
            const now = { provider: c.provider, model: c.model.trim() };
            model_changed(stored.current, now);
            stored.current = now;
          });
        }}
      >
        <label>
          Provider{' '}
          <select value={c.provider} onChange={(e) => change({ provider: (e.target as HTMLSelectElement).value, model: '' })}>
            {!SUMMARY_PROVIDERS.some(([p]) => p === c.provider) && <option value={c.provider}>{c.provider}</option>}
            {SUMMARY_PROVIDERS.map(([p, name]) => (
              <option key={p} value={p}>
                {name}
              </option>
            ))}
          </select>
        </label>{' '}
        <label>
          Model <input type="text" value={c.model} onInput={(e) => change({ model: (e.target as HTMLInputElement).value })} />
        </label>{' '}
        {c.provider === 'ollama' && (
          <label>
            Ollama address{' '}
            <input type="url" value={c.ollamaEndpoint ?? ''} onInput={(e) => change({ ollamaEndpoint: (e.target as HTMLInputElement).value })} />
          </label>
        )}
        {KEYED.has(c.provider) && (
          <label>
            Summary key{' '}
            <input type="password" autocomplete="off" disabled={key.shown === null} value={key.shown ?? ''} onInput={unsaved.typed(key.type)} />
          </label>
        )}{' '}
        <KeySaveButton label="Save summary model" saving={saving} with_key={KEYED.has(c.provider) && 'apiKey' in key.sent()} />{' '}
        {KEYED.has(c.provider) && (
          <button
            type="button"
            onClick={() =>
              void remove(() => api_delete_api_key(c.provider), 'The key was not deleted', () => {
                key.forget();
                return 'Key deleted.';
              })
            }
          >
            Delete the key
          </button>
        )}
        <ErrorText text={key.error} />
        <OutcomeText outcome={saved} />
        <OutcomeText outcome={deleted} />
      </form>
      {KEYED.has(c.provider) && (
        <Action
          label="Read the provider's models afresh"
          run={() => clear_provider_models_cache(c.provider)}
          failed="The list was not cleared"
          done={() => 'The next list is read from the provider.'}
        />
      )}
      <Action
        label="Read every provider's models afresh"
        run={clear_llm_models_cache}
        failed="The lists were not cleared"
        done={() => 'The next lists are read from the providers.'}
      />
    </Group>
  );
}

// Live download states by model name, fed by a progress, complete and error event.
type LiveEvents = {
  progress: typeof EVENTS.OLLAMA_DOWNLOAD_PROGRESS | typeof EVENTS.BUILTIN_DOWNLOAD_PROGRESS;
  complete?: typeof EVENTS.OLLAMA_DOWNLOAD_COMPLETE;
  error: typeof EVENTS.OLLAMA_DOWNLOAD_ERROR | typeof EVENTS.BUILTIN_DOWNLOAD_ERROR;
};
function useLive(events: LiveEvents, name_key: 'modelName' | 'model') {
  const [live, setLive] = useState<Record<string, DownloadState>>({});
  const put = useCallback(
    (name: string, state: DownloadState | null) =>
      setLive((all) => {
        const next = { ...all };
        if (state) next[name] = state;
        else delete next[name];
        return next;
      }),
    [],
  );
  // The event names are what the subscriptions follow; the object holding them may be new on every render.
  const { progress, complete, error } = events;
  useEffect(() => {
    const name_of = (p: unknown) => (p as Record<string, unknown>)?.[name_key];
    const stops = [
      on(progress, (p) => {
        const payload = p as { progress?: number; status?: string };
        const name = name_of(p);
        if (typeof name !== 'string') return;
        if (payload.status === 'completed') put(name, { kind: 'available' });
        else if (payload.status === 'cancelled') put(name, { kind: 'missing' });
        else put(name, { kind: 'downloading', progress: Number(payload.progress) || 0 });
      }),
      on(error, (p) => {
        const name = name_of(p);
        if (typeof name === 'string') put(name, { kind: 'failed', text: String((p as { error?: unknown }).error ?? '') });
      }),
      ...(complete
        ? [
            on(complete, (p) => {
              const name = name_of(p);
              if (typeof name === 'string') put(name, { kind: 'available' });
            }),
          ]
        : []),
    ];
    return () => stops.forEach((stop) => stop());
  }, [progress, complete, error, name_key, put]);
  return [live, put] as const;
}

function OllamaModels() {
  // A server that does not answer is said in one sentence, not as the backend's retry chain.
  const [models, again] = useRead(() => get_ollama_models().catch((e) => Promise.reject(missing_words(error_text(e)))), "Ollama's models");
  const [live, put] = useLive(OLLAMA_EVENTS, 'modelName');
  const [name, setName] = useState('');
  const [outcome, attempt] = useOutcome();
  const pull = (model: string) => {
    put(model, { kind: 'downloading', progress: 0 });
    void pull_ollama_model(model).then(
      () => {
        put(model, null);
        void again();
      },
      (error) => put(model, { kind: 'failed', text: error_text(error) }),
    );
  };
  const pulling = Object.entries(live).filter(([, s]) => s.kind !== 'available');
  return (
    <Group title="Ollama models">
      <Shown read={models}>
        {(list) => (
          <ul aria-label="Ollama models">
            {list.map((m) => (
              <li key={m.name}>
                {m.name} ({m.size}){' '}
                <button
                  type="button"
                  onClick={() =>
                    void attempt(() => get_ollama_model_context(m.name), `The context of ${m.name} could not be read`, (n) =>
                      `${m.name} reads up to ${answer_words(n)} tokens.`,
                    )
                  }
                >
                  Context of {m.name}
                </button>{' '}
                <button
                  type="button"
                  onClick={() => void attempt(() => delete_ollama_model(m.name), `${m.name} was not deleted`, () => `${m.name} deleted.`).then(() => again())}
                >
                  Delete {m.name}
                </button>
              </li>
            ))}
          </ul>
        )}
      </Shown>
      {pulling.map(([model, s]) => (
        <p key={model} role={s.kind === 'failed' ? 'alert' : 'status'} aria-label={`Pull of ${model}`}>
          {s.kind === 'downloading' ? `Pulling ${model}: ${s.progress}%` : s.kind === 'failed' ? `${model} was not pulled: ${s.text}` : ''}
        </p>
      ))}
      <form
        aria-label="Pull an Ollama model"
        onSubmit={(e) => {
          e.preventDefault();
          if (name.trim()) pull(name.trim());
        }}
      >
        <label>
          Model to pull <input type="text" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>{' '}
        <button type="submit">Pull</button>
      </form>
      <OutcomeText outcome={outcome} />
    </Group>
  );
}

function BuiltinModels() {
  const [models, again] = useRead(builtin_ai_list_models, 'The built-in models');
  const [live, put] = useLive({ progress: EVENTS.BUILTIN_DOWNLOAD_PROGRESS, error: EVENTS.BUILTIN_DOWNLOAD_ERROR }, 'model');
  const [outcome, attempt] = useOutcome();
  const state_of = (name: string, status: BuiltinModelStatus) => live[name] ?? builtin_state(status);
  return (
    <Group title="Built-in models">
      <Shown read={models}>
        {(list) => (
          <table class="models" aria-label="Built-in models">
            <tbody>
              {list.map((m) => (
                <DownloadRow
                  key={m.name}
                  name={m.name}
                  label={m.display_name}
                  size_mb={m.size_mb}
                  detail={m.description}
                  state={state_of(m.name, m.status)}
                  onDownload={() => {
                    put(m.name, { kind: 'downloading', progress: 0 });
                    void builtin_ai_download_model(m.name).then(
                      () => again(),
                      (error) => put(m.name, { kind: 'failed', text: error_text(error) }),
                    );
                  }}
                  onCancel={() => void attempt(() => builtin_ai_cancel_download(m.name), 'The download was not cancelled')}
                  onRetry={() => void builtin_ai_download_model(m.name).then(() => again(), (error) => put(m.name, { kind: 'failed', text: error_text(error) }))}
                />
              ))}
            </tbody>
          </table>
        )}
      </Shown>
      {models.kind === 'ready' &&
        models.value
          .filter((m) => state_of(m.name, m.status).kind === 'available')
          .map((m) => (
            <div key={m.name} class="action">
              <button
                type="button"
                onClick={() =>
                  void attempt(() => builtin_ai_is_model_ready(m.name), `${m.display_name} could not be checked`, (ready) =>
                    ready ? `${m.display_name} is ready.` : `${m.display_name} is not ready.`,
                  )
                }
              >
                Check {m.display_name}
              </button>{' '}
              <button
                type="button"
                onClick={() =>
                  void attempt(() => builtin_ai_delete_model(m.name), `${m.display_name} was not deleted`, () => `${m.display_name} deleted.`).then(() => {
                    put(m.name, null);
                    void again();
                  })
                }
              >
                Delete {m.display_name}
              </button>
            </div>
          ))}
      <OutcomeText outcome={outcome} />
    </Group>
  );
}

function Profile() {
  const [email, setEmail] = useState('');
  const [company, setCompany] = useState('');
  const [position, setPosition] = useState('');
  const [outcome, attempt] = useOutcome();
  const unsaved = useUnsaved('the profile');
  const saving = (run: () => Promise<unknown>, failed: string, done: string) => () =>
    void attempt(run, failed, () => done).then((answer) => answer && unsaved.saved());
  return (
    <Group title="Profile">
      <form aria-label="Profile" onSubmit={(e) => e.preventDefault()}>
        <label>
          Email <input type="email" value={email} onInput={unsaved.typed(setEmail)} />
        </label>{' '}
        <label>
          Company <input type="text" value={company} onInput={unsaved.typed(setCompany)} />
        </label>{' '}
        <label>
          Position <input type="text" value={position} onInput={unsaved.typed(setPosition)} />
        </label>{' '}
        <button type="button" onClick={() => void attempt(() => api_get_profile(email.trim()), 'The profile could not be read', answer_words)}>
          Read profile
        </button>{' '}
        <button type="button" onClick={saving(() => api_save_profile(email.trim()), 'The profile was not saved', 'Profile saved.')}>
          Save profile
        </button>{' '}
        <button
          type="button"
          onClick={saving(() => api_update_profile(email.trim(), company.trim(), position.trim()), 'The profile was not updated', 'Profile updated.')}
        >
          Update profile
        </button>
      </form>
      <OutcomeText outcome={outcome} />
    </Group>
  );
}

export function SummarySection() {
  return (
    <>
      <ModelSettings />
      <CustomEndpoint />
      <OllamaModels />
      <BuiltinModels />
      <Templates />
      <Profile />
    </>
  );
}
