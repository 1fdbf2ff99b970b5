// `welcome`: what the program does, and the language spoken in meetings (the backend keeps it for this run).
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { error_text } from '../../../bridge/channel';
import { get_language_preference, set_language_preference } from '../../../bridge/commands';
import { Continue, ErrorText, type StepProps } from './common';

export const LANGUAGES: [string, string][] = [
  ['auto', 'Detect automatically'],
  ['en', 'English'],
  ['de', 'German'],
  ['fr', 'French'],
  ['es', 'Spanish'],
  ['it', 'Italian'],
  ['pt', 'Portuguese'],
  ['nl', 'Dutch'],
  ['pl', 'Polish'],
  ['ja', 'Japanese'],
  ['zh', 'Chinese'],
];

const language = signal<string | null>(null);
const failure = signal<string | null>(null);

export function LanguagePicker() {
  useEffect(() => {
    failure.value = null;
    get_language_preference().then(
      (value) => (language.value = value),
      (error) => (failure.value = `The language could not be read: ${error_text(error)}`),
    );
  }, []);
  const value = language.value ?? 'auto';
  const known = LANGUAGES.some(([code]) => code === value);
  return (
    <div>
      <label>
        Language spoken in your meetings{' '}
        <select
          value={value}
          onChange={(e) => {
            const next = (e.target as HTMLSelectElement).value;
            set_language_preference(next).then(
              () => (language.value = next),
              (error) => (failure.value = `The language was not changed: ${error_text(error)}`),
            );
          }}
        >
          {!known && <option value={value}>{value}</option>}
          {LANGUAGES.map(([code, name]) => (
            <option key={code} value={code}>
              {name}
            </option>
          ))}
        </select>
      </label>
      <ErrorText text={failure.value} />
    </div>
  );
}

export function Welcome({ busy, next }: StepProps) {
  return (
    <div class="step">
      <p>
        Corvane Zyle records your meetings, the microphone and the sound of this computer, and writes their transcripts
        with a speech model that runs on this computer. A few steps set it up.
      </p>
      <LanguagePicker />
      <Continue busy={busy} onClick={() => void next()} label="Get started" />
    </div>
  );
}
