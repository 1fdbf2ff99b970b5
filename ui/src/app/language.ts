// The language spoken in meetings. The backend keeps it in memory only and starts every run with "auto", so the
// page keeps the user's choice in its own storage and hands it over at every launch.
import { get_language_preference, set_language_preference } from '../bridge/commands';
import { report_error } from './notices';

const KEY = 'corvane.language';

function stored(): string | null {
  try {
    return window.localStorage.getItem(KEY);
  } catch {
    return null; // storage refused: the backend's default stands
  }
}

export async function choose_language(language: string): Promise<void> {
  await set_language_preference(language);
  try {
    window.localStorage.setItem(KEY, language);
  } catch {
    // not kept for the next run; this run has it
  }
}

export async function current_language(): Promise<string> {
  return get_language_preference();
}

// At launch: the kept choice, when there is one and it is not what the backend already has.
export async function restore_language(): Promise<void> {
  const language = stored();
  if (!language) return;
  try {
    if ((await get_language_preference()) !== language) await set_language_preference(language);
  } catch (error) {
    report_error('The language of your meetings was not restored', error);
  }
}
