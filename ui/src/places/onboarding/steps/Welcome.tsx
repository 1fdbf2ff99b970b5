// `welcome`: what the program does, the language spoken in meetings, and the older edition's meetings.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { error_text } from '../../../bridge/channel';
import { check_halvy_edition_database, import_halvy_edition_meetings } from '../../../bridge/commands';
import { choose_language, current_language } from '../../../app/language';
import { LanguageOptions } from '../../../components/LanguageOptions';
import { Continue, ErrorText, type StepProps } from './common';

const language = signal<string | null>(null);
const failure = signal<string | null>(null);

export function LanguagePicker() {
  useEffect(() => {
    failure.value = null;
    current_language().then(
      (value) => (language.value = value),
      (error) => (failure.value = `The language could not be read: ${error_text(error)}`),
    );
  }, []);
  const value = language.value ?? 'auto';
  return (
    <div>
      <label>
        Language spoken in your meetings{' '}
        <select
          value={value}
          onChange={(e) => {
            const next = (e.target as HTMLSelectElement).value;
            choose_language(next).then(
              () => (language.value = next),
              (error) => (failure.value = `The language was not changed: ${error_text(error)}`),
            );
          }}
        >
          <LanguageOptions value={value} />
        </select>
      </label>
      <ErrorText text={failure.value} />
    </div>
  );
}

// The older edition's meetings, offered once the database exists: they are added to it (their folders copied
// into the recordings root), never taken in its place. A second run adds only what the first did not.
const halvy_found = signal(false);
const halvy_result = signal<string | null>(null);
const halvy_busy = signal(false);

async function bring_halvy_meetings(): Promise<void> {
  halvy_busy.value = true;
  try {
    const s = await import_halvy_edition_meetings();
    halvy_result.value =
      `Imported ${s.imported} meeting(s); ${s.skipped_existing} were already here; ` +
      `${s.files_copied} meeting folder(s) copied.`;
  } catch (error) {
    halvy_result.value = `The meetings were not imported: ${error_text(error)}`;
  } finally {
    halvy_busy.value = false;
  }
}

function HalvyMeetings() {
  useEffect(() => {
    halvy_result.value = null;
    check_halvy_edition_database().then(
      (found) => (halvy_found.value = Boolean(found)),
      () => (halvy_found.value = false),
    );
  }, []);
  if (!halvy_found.value) return null;
  return (
    <div class="card">
      <p>The Halvy edition's meetings are on this computer.</p>
      <button type="button" disabled={halvy_busy.value} onClick={() => void bring_halvy_meetings()}>
        {halvy_busy.value ? 'Importing…' : 'Bring in the Halvy edition’s meetings'}
      </button>
      {halvy_result.value && <p role="status">{halvy_result.value}</p>}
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
      <HalvyMeetings />
      <Continue busy={busy || halvy_busy.value} onClick={() => void next()} label="Get started" />
    </div>
  );
}
