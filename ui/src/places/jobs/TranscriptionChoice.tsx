// The engine, model and language of an import or a retranscription. The local engines offer their downloaded
// models; a remote provider takes a model name as typed. Left at their defaults, the choices are not sent and the
// backend's own defaults apply.
import { useEffect, useState } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import {
  parakeet_get_available_models,
  whisper_get_available_models,
  type TranscriptionChoice,
} from '../../bridge/commands';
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
  model: string; // '' is the engine's default
  language: string; // 'auto' lets the engine detect it
}

export const DEFAULT_CHOICE: Choice = { provider: 'localWhisper', model: '', language: 'auto' };

// What the start commands receive: only the choices the user made.
export function choice_args(choice: Choice): TranscriptionChoice {
  const args: TranscriptionChoice = { provider: choice.provider };
  if (choice.model.trim()) args.model = choice.model.trim();
  if (choice.language !== 'auto') args.language = choice.language;
  return args;
}

export function TranscriptionChoiceFields({
  value,
  onChange,
  idPrefix,
}: {
  value: Choice;
  onChange: (next: Choice) => void;
  idPrefix: string;
}) {
  const [models, set_models] = useState<string[] | null>(null);
  const [models_error, set_models_error] = useState<string | null>(null);
  const local = LOCAL_MODELS[value.provider] as (typeof LOCAL_MODELS)[string] | undefined;

  useEffect(() => {
    set_models(null);
    set_models_error(null);
    if (!local) return;
    let current = true;
    local()
      .then((list) => {
        if (current) set_models(list.filter((m) => m.status === 'Available').map((m) => m.name));
      })
      .catch((error) => {
        if (current) set_models_error(`The models could not be read: ${error_text(error)}`);
      });
    return () => {
      current = false;
    };
  }, [value.provider]);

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
          <option value="">The engine's default</option>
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
