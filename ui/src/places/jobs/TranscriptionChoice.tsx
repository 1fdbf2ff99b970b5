// The engine, model and language of an import or a retranscription. The form starts from what is in use: the
// transcription provider and model of the settings and the meeting language the person chose. A local engine offers
// only its downloaded models (the backend's own default may be a model that is not there); a remote provider takes
// a model name as typed, and left empty the provider's default applies.
import { useEffect, useRef, useState } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import {
  get_language_preference,
  parakeet_get_available_models,
  whisper_get_available_models,
  type TranscriptionChoice,
} from '../../bridge/commands';
import { api_get_transcript_config } from '../../bridge/settings';
import { LanguageOptions } from '../../components/LanguageOptions';

export const PROVIDERS: [string, string][] = [
  ['localWhisper', 'Whisper, on this computer'],
  ['parakeet', 'Parakeet, on this computer'],
  ['groq', 'Groq'],
  ['openai', 'OpenAI'],
  ['openai-compatible', 'OpenAI-compatible server'],
];

const LOCAL_MODELS: Record<string, () => Promise<{ name: string; status: unknown }[]>> = {
  localWhisper: whisper_get_available_models,
  parakeet: parakeet_get_available_models,
};

export interface Choice {
  provider: string;
  model: string; // '' is the provider's default; a local engine needs one of its downloaded models
  language: string; // 'auto' lets the engine detect it
}

export const DEFAULT_CHOICE: Choice = { provider: 'localWhisper', model: '', language: 'auto' };

// The choice a form starts from: the provider and model in use and the meeting language. A setting that cannot be
// read leaves its part at the fallback, which the person can still change.
export async function choice_in_use(): Promise<Choice> {
  const [config, language] = await Promise.all([
    api_get_transcript_config().catch(() => null),
    get_language_preference().catch(() => DEFAULT_CHOICE.language),
  ]);
  const known = config && PROVIDERS.some(([id]) => id === config.provider);
  return {
    provider: known ? config.provider : DEFAULT_CHOICE.provider,
    model: known ? config.model : DEFAULT_CHOICE.model,
    language: language || DEFAULT_CHOICE.language,
  };
}

// The state of a form's choice: the choice (none until the choice in use has been read), the downloaded models of
// a local engine (none while they are read) and whether the choice can be started.
export interface ChoiceForm {
  choice: Choice;
  set_choice: (next: Choice) => void;
  models: string[] | null;
  models_error: string | null;
  ready: boolean;
}

export function useChoiceForm(): ChoiceForm | null {
  const [choice, set_choice] = useState<Choice | null>(null);
  const [models, set_models] = useState<string[] | null>(null);
  const [models_error, set_models_error] = useState<string | null>(null);
  const latest = useRef(choice);
  latest.current = choice;
  useEffect(() => {
    let current = true;
    void choice_in_use().then((c) => current && set_choice((now) => now ?? c));
    return () => {
      current = false;
    };
  }, []);
  const provider = choice?.provider;
  useEffect(() => {
    set_models(null);
    set_models_error(null);
    const local = provider === undefined ? undefined : LOCAL_MODELS[provider];
    if (!local) return;
    let current = true;
    local()
      .then((list) => {
        if (!current) return;
        const there = list.filter((m) => m.status === 'Available').map((m) => m.name);
        // The model in use may have been deleted, and a newly chosen engine has none: take one that is there.
        const now = latest.current;
        if (now && !there.includes(now.model)) set_choice({ ...now, model: there[0] ?? '' });
        set_models(there);
      })
      .catch((error) => {
        if (current) set_models_error(`The models could not be read: ${error_text(error)}`);
      });
    return () => {
      current = false;
    };
  }, [provider]);
  if (!choice) return null;
  const local = choice.provider in LOCAL_MODELS;
  const ready = !local || (models !== null && models.includes(choice.model));
  return { choice, set_choice, models, models_error, ready };
}

// What the start commands receive: the provider, and the model and language unless left to the provider.
export function choice_args(choice: Choice): TranscriptionChoice {
  const args: TranscriptionChoice = { provider: choice.provider };
  if (choice.model.trim()) args.model = choice.model.trim();
  if (choice.language !== 'auto') args.language = choice.language;
  return args;
}

export function TranscriptionChoiceFields({ form, idPrefix }: { form: ChoiceForm | null; idPrefix: string }) {
  if (!form) return <p class="muted">Reading the transcription settings…</p>;
  const { choice: value, set_choice: onChange, models, models_error } = form;
  const local = value.provider in LOCAL_MODELS;
  return (
    <div class="transcription-choice">
      <label for={`${idPrefix}-provider`}>Engine</label>
      <select
        id={`${idPrefix}-provider`}
        value={value.provider}
        onChange={(e) => onChange({ ...value, provider: (e.target as HTMLSelectElement).value, model: '' })}
      >
        {PROVIDERS.map(([id, name]) => (
          <option key={id} value={id}>
            {name}
          </option>
        ))}
      </select>
      <label for={`${idPrefix}-model`}>Model</label>
      {local ? (
        <select
          id={`${idPrefix}-model`}
          value={value.model}
          onChange={(e) => onChange({ ...value, model: (e.target as HTMLSelectElement).value })}
        >
          {models?.length === 0 && <option value="">No model downloaded</option>}
          {(models ?? []).map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
      ) : (
        <input
          id={`${idPrefix}-model`}
          type="text"
          placeholder="The provider's default"
          value={value.model}
          onInput={(e) => onChange({ ...value, model: (e.target as HTMLInputElement).value })}
        />
      )}
      {models?.length === 0 && (
        <p class="error">No model of this engine is downloaded: download one in Settings &gt; Transcription.</p>
      )}
      {models_error && <p class="error">{models_error}</p>}
      <label for={`${idPrefix}-language`}>Language</label>
      <select
        id={`${idPrefix}-language`}
        value={value.language}
        onChange={(e) => onChange({ ...value, language: (e.target as HTMLSelectElement).value })}
      >
        <LanguageOptions value={value.language} />
      </select>
    </div>
  );
}
