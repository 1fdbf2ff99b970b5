// A meeting's export: its transcript as plain text and its summary as Markdown, each written into the meeting's
// own folder under a name that replaces nothing there ("transcript.txt", else "transcript (1).txt", ...). The page
// then says where the file went and that deleting the meeting with its files removes it too.
import { useState } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import { feature_used } from '../../app/usage';
import {
  api_get_meeting_folder_path,
  api_get_summary,
  get_unique_file_path,
  open_meeting_folder,
  save_text_file,
} from '../../bridge/commands';
import { count_of } from '../../components/format';

type Kind = 'transcript' | 'summary';

const FILE_NAMES: Record<Kind, string> = { transcript: 'transcript.txt', summary: 'summary.md' };
const NOUNS: Record<Kind, string> = { transcript: 'The transcript', summary: 'The summary' };

interface Props {
  meeting_id: string;
  transcript_text: () => string; // the transcript as stored, one line per row
  unsaved_changes?: number; // changes to the transcript on the page, not saved yet (and so not in the file)
}

type Outcome = { saved: string } | { problem: string };

// The text to write, or the reason there is nothing to write.
async function content(kind: Kind, props: Props): Promise<{ text: string } | { problem: string }> {
  if (kind === 'transcript') {
    const text = props.transcript_text();
    return text.trim() ? { text: text + '\n' } : { problem: 'This meeting has no transcript to export yet.' };
  }
  let markdown: string | undefined;
  try {
    markdown = (await api_get_summary(props.meeting_id)).data?.markdown;
  } catch (error) {
    return { problem: `The summary could not be read: ${error_text(error)}` };
  }
  return markdown?.trim() ? { text: markdown.endsWith('\n') ? markdown : markdown + '\n' } : { problem: 'This meeting has no summary to export yet.' };
}

export async function export_file(kind: Kind, props: Props): Promise<Outcome> {
  const got = await content(kind, props);
  if ('problem' in got) return got;
  let folder: string | null;
  try {
    folder = await api_get_meeting_folder_path(props.meeting_id);
  } catch (error) {
    return { problem: `The meeting's folder could not be found: ${error_text(error)}` };
  }
  if (!folder) return { problem: 'This meeting has no folder to export into.' };
  try {
    const path = await get_unique_file_path(`${folder.replace(/\/+$/, '')}/${FILE_NAMES[kind]}`);
    await save_text_file(path, got.text);
    feature_used('export');
    return { saved: path };
  } catch (error) {
    return { problem: `${NOUNS[kind]} was not exported: ${error_text(error)}` };
  }
}

export function Export(props: Props) {
  const [outcome, set_outcome] = useState<{ kind: Kind; result: Outcome; unsaved: number } | null>(null);
  const [busy, set_busy] = useState(false);
  const [folder_problem, set_folder_problem] = useState<string | null>(null);

  const run = async (kind: Kind) => {
    set_busy(true);
    set_folder_problem(null);
    const unsaved = props.unsaved_changes ?? 0;
    set_outcome({ kind, result: await export_file(kind, props), unsaved });
    set_busy(false);
  };

  const result = outcome?.result;
  return (
    <div class="meeting-export" role="group" aria-label="Export">
      <button type="button" disabled={busy} onClick={() => void run('transcript')}>
        Export transcript
      </button>
      <button type="button" disabled={busy} onClick={() => void run('summary')}>
        Export summary
      </button>
      {result && 'problem' in result && (
        <p class="error" role="alert">
          {result.problem}
        </p>
      )}
      {result && 'saved' in result && (
        <p role="status">
          {NOUNS[outcome.kind]} was saved as <code>{result.saved}</code>, in the meeting's folder: deleting the
          meeting with its files removes it too.{' '}
          {outcome.kind === 'transcript' && outcome.unsaved > 0 && (
            <>
              The file holds the transcript as saved: {count_of(outcome.unsaved, 'unsaved change')}{' '}
              {outcome.unsaved === 1 ? 'is' : 'are'} not in it.{' '}
            </>
          )}
          <button
            type="button"
            onClick={() =>
              open_meeting_folder(props.meeting_id).catch((e) => set_folder_problem(`The folder did not open: ${error_text(e)}`))
            }
          >
            Open folder
          </button>
        </p>
      )}
      {folder_problem && (
        <p class="error" role="alert">
          {folder_problem}
        </p>
      )}
    </div>
  );
}
