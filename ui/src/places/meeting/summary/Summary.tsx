// A meeting's summary: the template and the model that write it (the model settings, with the provider's
// catalogue to pick from), "Generate" with the run's progress from the summary events, "Stop", the jobs paused while the
// built-in model writes, the result shown from its Markdown, edited and saved, and a failed run's
// error with what to do about it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { hold_unsaved, UnsavedQuestion } from '../../../app/unsaved';
import { useLatest } from '../../../components/use_latest';
import { useNewest } from '../../../components/use_newest';
import { error_text } from '../../../bridge/channel';
import {
  api_cancel_summary,
  api_get_summary,
  api_list_templates,
  api_process_transcript,
  api_save_meeting_summary,
  get_anthropic_models,
  get_groq_models,
  get_ollama_models,
  get_openai_models,
  get_openrouter_models,
  is_builtin_summary_generating_command,
  type SummaryRecord,
  type SummaryTemplateInfo,
} from '../../../bridge/commands';
import { api_get_model_config, api_save_model_config, builtin_ai_list_models, type ModelConfig } from '../../../bridge/settings';
import { EVENTS, on } from '../../../bridge/events';
import { recording_state } from '../../../app/recording';
import { model_changed, summary_started } from '../../../app/usage';
import { SUMMARY_PROVIDERS } from '../../settings/sections/Summary';
import { Boundary } from '../../../components/Boundary';
import { Markdown } from './Markdown';

interface Props {
  meeting_id: string;
  transcript_text: () => string; // the transcript as the summary reads it, names included
}

// What a failed run's error asks the user to do.
export function failure_advice(error: string): string | null {
  const e = error.toLowerCase();
  if (e.includes('api key') || e.includes('401') || e.includes('unauthorized'))
    return 'Add the provider\u2019s API key in Settings > Summary, then generate again.';
  if (e.includes('not downloaded') || e.includes('not found') || e.includes('no model') || e.includes('not ready'))
    return 'Download the model in Settings > Summary, or choose another model, then generate again.';
  if (
    e.includes('connect') ||
    e.includes('timed out') ||
    e.includes('timeout') ||
    e.includes('refused') ||
    e.includes('unreachable') ||
    e.includes('sending request') ||
    e.includes('endpoint not configured')
  )
    return 'The provider did not answer. Check that it runs and that its address in Settings > Summary is right, then generate again.';
  if (e.includes('api request failed'))
    return 'The provider refused the request. Check the model and the key in Settings > Summary, or try again later.';
  return null;
}

export const provider_name = (id: string) => SUMMARY_PROVIDERS.find(([p]) => p === id)?.[1] ?? id;

const RUNNING = new Set(['pending', 'processing']);

interface Draft {
  text: string;
  from: string;
}

async function catalogue(provider: string, key: string | undefined): Promise<string[]> {
  switch (provider) {
    case 'openai':
      return (await get_openai_models(key)).map((m) => m.id);
    case 'claude':
      return (await get_anthropic_models(key)).map((m) => m.id);
    case 'groq':
      return (await get_groq_models(key)).map((m) => m.id);
    case 'openrouter':
      return (await get_openrouter_models(key)).map((m) => m.id);
    case 'ollama':
      return (await get_ollama_models()).map((m) => m.name);
    case 'builtin-ai':
      return (await builtin_ai_list_models()).map((m) => m.name);
    default:
      return [];
  }
}

function ModelChoice({ config, on_saved }: { config: ModelConfig; on_saved: (c: ModelConfig) => void }) {
  const [models, set_models] = useState<string[]>([]);
  const [problem, set_problem] = useState<string | null>(null);
  // A new key may open a different catalogue: the models are listed again.
  const key = config.apiKey ?? undefined;
  useEffect(() => {
    let live = true;
    catalogue(config.provider, key).then(
      (m) => live && set_models(m),
      (error) => live && set_problem(`The models of ${provider_name(config.provider)} could not be listed: ${error_text(error)}`),
    );
    return () => {
      live = false;
    };
  }, [config.provider, key]);
  const choose = async (model: string) => {
    try {
      await api_save_model_config({
        provider: config.provider,
        model,
        whisperModel: config.whisperModel,
        ollamaEndpoint: config.ollamaEndpoint ?? undefined,
      });
      model_changed({ provider: config.provider, model: config.model }, { provider: config.provider, model });
      on_saved({ ...config, model });
      set_problem(null);
    } catch (error) {
      set_problem(`The model was not saved: ${error_text(error)}`);
    }
  };
  const options = models.includes(config.model) || !config.model ? models : [config.model, ...models];
  return (
    <span class="model-choice">
      <span>{provider_name(config.provider)}</span>{' '}
      {options.length > 0 ? (
        <select
          aria-label="Model"
          value={config.model}
          onChange={(e) => void choose((e.currentTarget as HTMLSelectElement).value)}
        >
          {options.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
      ) : (
        <span>{config.model || config.customOpenAIModel}</span>
      )}
      {problem && (
        <span class="error" role="alert">
          {' '}
          {problem}
        </span>
      )}
    </span>
  );
}

export function Summary({ meeting_id, transcript_text }: Props) {
  const [record, set_record] = useState<SummaryRecord | null>(null);
  const [templates, set_templates] = useState<SummaryTemplateInfo[]>([]);
  const [template, set_template] = useState('');
  const [config, set_config] = useState<ModelConfig | null | undefined>(undefined);
  const [progress, set_progress] = useState<{ current: number; total: number } | null>(null);
  const [paused, set_paused] = useState(false);
  // The open editor: its text, and the stored text it was opened from or last followed.
  const [draft, set_draft] = useState<Draft | null>(null);
  // A summary stored elsewhere while the open editor holds typed changes: the person keeps theirs or takes it.
  const [newer, set_newer] = useState<string | null>(null);
  const editing = draft?.text ?? null;
  // Opens the editor on a text, or closes it (null); either way no newer summary waits for an answer.
  const set_editing = (text: string | null) => {
    set_draft(text === null ? null : { text, from: text });
    set_newer(null);
  };
  const open_draft = useRef<Draft | null>(null);
  open_draft.current = draft;
  const [problem, set_problem] = useState<string | null>(null);
  const [status, set_status] = useState<string | null>(null);
  const [asking, set_asking] = useState(false); // "Generate again" waits for the person's word on an open edit
  const edited = useRef(false);
  edited.current = draft !== null && (draft.text !== draft.from || draft.text !== (record?.data?.markdown ?? ''));
  useEffect(() => hold_unsaved(() => (edited.current ? 'the summary being edited' : null)), []);

  // Reads overtake each other (a save's read, an event's): only the newest is drawn.
  const reads = useNewest();
  const read = useLatest(() =>
    reads.run(
      () => api_get_summary(meeting_id),
      (r) => {
        set_record(r);
        if (!RUNNING.has(r.status)) set_progress(null);
        follow_stored(r.data?.markdown ?? null);
      },
      (error) => set_problem(`The summary could not be read: ${error_text(error)}`),
    ),
  );

  // A summary stored while the editor is open (written elsewhere, a script through the gateway): an editor
  // nobody typed in follows it; one with typed changes keeps them and says that a newer summary arrived.
  const follow_stored = (stored: string | null) => {
    const open = open_draft.current;
    if (open === null || stored === null || stored === open.from) return;
    if (open.text === open.from || open.text === stored) {
      set_editing(stored);
    } else {
      set_newer(stored);
    }
  };

  useEffect(() => {
    set_record(null);
    set_progress(null);
    set_editing(null);
    set_problem(null);
    set_status(null);
    void read();
    api_list_templates().then(
      (list) => {
        set_templates(list);
        set_template((t) => t || (list.find((x) => x.is_recommended) ?? list[0])?.id || '');
      },
      (error) => set_problem(`The templates could not be listed: ${error_text(error)}`),
    );
    api_get_model_config().then(set_config, (error) => {
      set_config(null);
      set_problem(`The model settings could not be read: ${error_text(error)}`);
    });
    const mine = (p: { meetingId?: string } | null) => p?.meetingId === meeting_id;
    const offs = [
      on(EVENTS.SUMMARY_PROGRESS, (p) => {
        if (mine(p)) set_progress({ current: p.current, total: p.total });
      }),
      on(EVENTS.SUMMARY_COMPLETED, (p) => {
        if (mine(p)) void read();
      }),
      on(EVENTS.SUMMARY_FAILED, (p) => {
        if (mine(p)) void read();
      }),
      on(EVENTS.SUMMARY_UPDATED, (p) => {
        if (mine(p)) void read();
      }),
      on(EVENTS.BUILTIN_SUMMARY_STARTED, () => set_paused(true)),
      on(EVENTS.BUILTIN_SUMMARY_FINISHED, () => set_paused(false)),
    ];
    return () => offs.forEach((off) => off());
  }, [meeting_id, read]);

  const recording = recording_state.value;
  useEffect(() => {
    // Whether a built-in run holds the jobs paused: asked on opening and whenever a recording starts or stops.
    is_builtin_summary_generating_command().then(set_paused, () => set_paused(false));
  }, [recording]);

  const generate = async () => {
    if (!config) return;
    set_problem(null);
    set_status(null);
    set_editing(null);
    const text = transcript_text();
    // The custom endpoint keeps its model with its own settings.
    const model_name = config.provider === 'custom-openai' ? config.customOpenAIModel || config.model : config.model;
    try {
      await api_process_transcript({ text, model: config.provider, modelName: model_name, meetingId: meeting_id, templateId: template });
      summary_started(meeting_id, { provider: config.provider, model: model_name }, text.length, !!record?.data?.markdown);
      set_progress({ current: 0, total: 0 });
      await read();
    } catch (error) {
      set_problem(`The summary did not start: ${error_text(error)}`);
    }
  };

  const cancel = async () => {
    try {
      await api_cancel_summary(meeting_id);
      await read();
    } catch (error) {
      set_problem(`The summary did not stop: ${error_text(error)}`);
    }
  };

  const save = async () => {
    if (editing === null) return;
    try {
      await api_save_meeting_summary(meeting_id, { ...(record?.data ?? {}), markdown: editing });
      set_editing(null);
      await read();
      set_status('The summary is saved.');
      set_problem(null);
    } catch (error) {
      set_problem(`The summary was not saved: ${error_text(error)}`);
    }
  };

  const running = record !== null && RUNNING.has(record.status);
  const markdown = record?.data?.markdown ?? null;
  const failed = record?.status === 'failed' && record.error;

  return (
    <section class="summary" aria-label="Summary">
      <header class="section-header">
        <h2>Summary</h2>
        <label>
          Template{' '}
          <select value={template} onChange={(e) => set_template((e.currentTarget as HTMLSelectElement).value)}>
            {templates.map((t) => (
              <option key={t.id} value={t.id} title={t.description}>
                {t.name}
                {t.is_recommended ? ' (recommended)' : ''}
              </option>
            ))}
          </select>
        </label>
        {config && <ModelChoice config={config} on_saved={set_config} />}
        {config === null && <span>No summary model is set up: choose one in Settings &gt; Summary.</span>}
        {running ? (
          <button type="button" onClick={() => void cancel()}>
            Stop
          </button>
        ) : (
          <button
            type="button"
            class="primary"
            disabled={!config || !template}
            onClick={() => (edited.current ? set_asking(true) : void generate())}
          >
            {markdown ? 'Generate again' : 'Generate summary'}
          </button>
        )}
      </header>
      {asking && (
        <UnsavedQuestion
          title="Generate the summary again?"
          words="the summary being edited"
          go="Discard and generate"
          on_stay={() => set_asking(false)}
          on_go={() => {
            set_asking(false);
            void generate();
          }}
        />
      )}
      {running && (
        <p role="status" class="summary-progress">
          {progress && progress.total > 0
            ? `Writing the summary: part ${progress.current} of ${progress.total}…`
            : 'Writing the summary…'}
        </p>
      )}
      {paused && (
        <p role="status">The built-in model is writing a summary: background jobs are paused until it is done, and go on once no recording runs.</p>
      )}
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
      {failed && (
        <div class="error" role="alert">
          <p>The summary failed: {record.error}</p>
          {failure_advice(record.error!) && <p>{failure_advice(record.error!)}</p>}
        </div>
      )}
      {record?.regenerationFailed && <p>Writing a new summary failed; this is the one from before.</p>}
      {status && !problem && <p role="status">{status}</p>}
      {record?.status === 'cancelled' && <p>The summary was stopped.</p>}
      {record?.data?.partial && (
        <p>
          Only {record.data.partial.done} of {record.data.partial.total} parts of the transcript were summarised.
        </p>
      )}
      {draft !== null ? (
        <div class="summary-editor">
          {newer !== null && (
            <div role="alert">
              <p>A newer summary was saved while you were editing. "Save summary" writes yours over it.</p>
              <button
                type="button"
                onClick={() => {
                  set_draft({ text: draft.text, from: newer });
                  set_newer(null);
                }}
              >
                Keep mine
              </button>{' '}
              <button type="button" onClick={() => set_editing(newer)}>
                Take the new one
              </button>
            </div>
          )}
          <textarea
            aria-label="Summary text"
            rows={16}
            value={draft.text}
            onInput={(e) => set_draft({ ...draft, text: (e.currentTarget as HTMLTextAreaElement).value })}
          />
          <div class="dialog-buttons">
            <button type="button" onClick={() => set_editing(null)}>
              Cancel
            </button>
            <button type="button" class="primary" onClick={() => void save()}>
              Save summary
            </button>
          </div>
        </div>
      ) : (
        markdown !== null && (
          <>
            <Boundary again={markdown} what="The summary">
              <Markdown text={markdown} />
            </Boundary>
            {!running && (
              <button type="button" class="summary-edit" onClick={() => set_editing(markdown)}>
                Edit summary
              </button>
            )}
          </>
        )
      )}
      {record && !markdown && !running && !failed && record.status !== 'cancelled' && <p>No summary yet.</p>}
    </section>
  );
}
