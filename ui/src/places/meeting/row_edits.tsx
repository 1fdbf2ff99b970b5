// The transcript's unsaved edits, as the meeting page keeps them: the finished edits ("Done", or words applied to a
// rewritten row) in the order they were made, which "Save changes" sends and Undo takes back one by one; and the
// finished edits whose row a job rewrote since (a speaker detection splits a row into `<id>#c0001…`, a
// retranscription gives every row a new id). Those can no longer be sent, so they are not counted with the ones
// that can: each is kept on screen as an open editor's words are over such a job, with the row that now holds
// its time to take it, until the person applies or discards it.
import type { MeetingTranscript } from '../../bridge/commands';
import { Rewritten, segment_at, type Draft, type SegmentEdit } from './Transcript';

export interface RowEdits {
  edits: SegmentEdit[]; // each names a row the meeting has
  kept: Draft[]; // each an edit whose row is gone, by that row's id
}

export const NO_ROW_EDITS: RowEdits = { edits: [], kept: [] };

export type RowEditChange =
  | { kind: 'add'; edit: SegmentEdit }
  | { kind: 'undo' }
  | { kind: 'saved' } // the edits were sent; the kept ones still wait for the person
  | { kind: 'discard' } // all of them, sendable and kept
  | { kind: 'read'; before: readonly MeetingTranscript[]; after: readonly MeetingTranscript[] }
  | { kind: 'type'; draft: Draft } // a kept edit's words changed
  | { kind: 'settle'; id: string; edit: SegmentEdit | null }; // a kept edit applied (as a new edit) or discarded

// The edits by row, each row's edits merged in the order they were made.
export function by_row(edits: readonly SegmentEdit[]): Map<string, SegmentEdit> {
  const merged = new Map<string, SegmentEdit>();
  for (const e of edits) merged.set(e.id, { ...merged.get(e.id), ...e });
  return merged;
}

// The meeting read again: edits whose row it no longer has become kept drafts, opened from the row as it was
// shown (`before`) with the edit's words typed into it.
function read_again(state: RowEdits, before: readonly MeetingTranscript[], after: readonly MeetingTranscript[]): RowEdits {
  const rows = new Set(after.map((r) => r.id));
  const gone = state.edits.filter((e) => !rows.has(e.id));
  if (gone.length === 0) return state;
  const shown = new Map(before.map((r) => [r.id, r]));
  const kept = [...state.kept];
  for (const [id, edit] of by_row(gone)) {
    const row = shown.get(id);
    const text = row?.text ?? '';
    const speaker = row?.speaker ?? '';
    kept.push({
      id,
      text: edit.text ?? text,
      speaker: edit.speaker ?? speaker,
      opened_text: text,
      opened_speaker: speaker,
      start: row?.audio_start_time,
    });
  }
  return { edits: state.edits.filter((e) => rows.has(e.id)), kept };
}

export function row_edits(state: RowEdits, change: RowEditChange): RowEdits {
  switch (change.kind) {
    case 'add':
      return { ...state, edits: [...state.edits, change.edit] };
    case 'undo':
      return { ...state, edits: state.edits.slice(0, -1) };
    case 'saved':
      return state.edits.length ? { ...state, edits: [] } : state;
    case 'discard':
      return state.edits.length || state.kept.length ? NO_ROW_EDITS : state;
    case 'read':
      return read_again(state, change.before, change.after);
    case 'type':
      return { ...state, kept: state.kept.map((d) => (d.id === change.draft.id ? change.draft : d)) };
    case 'settle': {
      const kept = state.kept.filter((d) => d.id !== change.id);
      return { kept, edits: change.edit ? [...state.edits, change.edit] : state.edits };
    }
  }
}

// How many changes are unsaved: every edit and every kept one.
export const unsaved_count = (state: RowEdits) => state.edits.length + state.kept.length;

export function KeptEdits({
  kept,
  segments,
  on_change,
}: {
  kept: readonly Draft[];
  segments: readonly MeetingTranscript[];
  on_change: (change: RowEditChange) => void;
}) {
  return (
    <>
      {kept.map((draft) => (
        <Rewritten
          key={draft.id}
          draft={draft}
          finished
          target={draft.start === undefined ? null : (segments[segment_at(segments, draft.start)] ?? null)}
          on_change={(d) => on_change({ kind: 'type', draft: d })}
          on_done={(edit) => on_change({ kind: 'settle', id: draft.id, edit })}
        />
      ))}
    </>
  );
}
