// The file the user is about to import: chosen through the file dialog or dropped on the window, checked by the
// backend before anything starts. A drop anywhere on the window leads to the jobs place, where the import is set up.
import { signal } from '@preact/signals';
import { error_text } from '../../bridge/channel';
import {
  select_and_validate_audio,
  start_import_audio,
  validate_audio_file,
  type AudioFileInfo,
  type TranscriptionChoice,
} from '../../bridge/commands';
import { navigate } from '../../app/routes';
import { feature_used } from '../../app/usage';
import { read_jobs } from './jobs';

export const chosen_file = signal<AudioFileInfo | null>(null);
// The refusal of the check or of the start, in the backend's words.
export const import_error = signal<string | null>(null);
export const import_busy = signal(false);

async function checking(check: () => Promise<AudioFileInfo | null>): Promise<void> {
  import_busy.value = true;
  import_error.value = null;
  try {
    const info = await check();
    if (info) chosen_file.value = info;
  } catch (error) {
    chosen_file.value = null;
    import_error.value = `This file cannot be imported: ${error_text(error)}`;
  } finally {
    import_busy.value = false;
  }
}

export const choose_file = () => checking(select_and_validate_audio);
export const check_path = (path: string) => checking(() => validate_audio_file(path));

// The local path of the first file a drop carries, from its URI list (the form the desktop's file managers drop).
export function dropped_path(data: Pick<DataTransfer, 'getData'> | null): string | null {
  const list = data?.getData('text/uri-list') ?? '';
  for (const line of list.split(/\r?\n/)) {
    const uri = line.trim();
    if (!uri || uri.startsWith('#') || !uri.startsWith('file://')) continue;
    try {
      const url = new URL(uri);
      if (url.host && url.host !== 'localhost') continue;
      return decodeURIComponent(url.pathname);
    } catch {
      continue;
    }
  }
  return null;
}

export function follow_file_drops(): () => void {
  // Only drops that carry files; text dragged into a field keeps its usual behaviour.
  const carries_files = (e: DragEvent) =>
    !!e.dataTransfer && (e.dataTransfer.types.includes('text/uri-list') || e.dataTransfer.types.includes('Files'));
  const over = (e: DragEvent) => {
    if (carries_files(e)) e.preventDefault();
  };
  const drop = (e: DragEvent) => {
    if (!carries_files(e)) return;
    e.preventDefault();
    navigate({ place: 'jobs' });
    const path = dropped_path(e.dataTransfer);
    if (path) void check_path(path);
    else import_error.value = 'The dropped item names no file on this computer. Choose the file with "Choose a file…".';
  };
  window.addEventListener('dragover', over);
  window.addEventListener('drop', drop);
  return () => {
    window.removeEventListener('dragover', over);
    window.removeEventListener('drop', drop);
  };
}

// Starts the import of the chosen file; answers whether it was enqueued.
export async function start_chosen_import(title: string, choice: TranscriptionChoice): Promise<boolean> {
  const file = chosen_file.value;
  if (!file) return false;
  import_busy.value = true;
  import_error.value = null;
  try {
    await start_import_audio(file.path, title.trim() || file.filename, choice);
    feature_used('import_audio');
    chosen_file.value = null;
    await read_jobs();
    return true;
  } catch (error) {
    import_error.value = `The import did not start: ${error_text(error)}`;
    return false;
  } finally {
    import_busy.value = false;
  }
}
