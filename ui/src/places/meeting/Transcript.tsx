// A meeting's transcript: one row per segment with its start time and speaker, rendering only the rows in view
// (a meeting of thousands of segments opens as fast as a short one); each row shows its whole text. A click on a
// row plays from its start; the row that plays is marked and kept in view; "Edit" (or Enter on the focused row)
// opens the row's text and speaker for a change in the row itself, and Escape leaves that change unsaved. Opening
// another row's editor while one holds a changed draft asks first. A job that rewrites the rows under an editor
// with typed words (a speaker detection splits its row, a retranscription replaces every row) leaves those words on
// screen, said as such, until the person applies them to the row that now holds their time or discards them.
import { useEffect, useRef, useState } from 'preact/hooks';
import { hold_unsaved, UnsavedQuestion } from '../../app/unsaved';
import type { MeetingTranscript, ResolvedSpeakerLabels } from '../../bridge/commands';
import { useFocusWhenLost } from '../../components/focus';
import { format_duration } from '../../components/format';
import { side_label } from '../../components/side_label';
import { VirtualList } from '../../components/VirtualList';

export type Speaker = 'mic' | 'system';

export interface SegmentEdit {
  id: string;
  text?: string;
  speaker?: Speaker;
}

interface Props {
  segments: readonly MeetingTranscript[];
  labels: ResolvedSpeakerLabels | null;
  speakers: ReadonlyMap<number, string>; // meeting speaker id to display name
  current: number; // the segment that plays, -1 for none
  follow: number | null; // the segment to keep in view
  on_play: (segment: MeetingTranscript) => void;
  picked?: string | null; // the row picked for "Move row"
  on_pick?: (segment: MeetingTranscript) => void; // offered once the meeting has speakers to move rows to
  on_edit: (edit: SegmentEdit) => void;
  on_scroll_away?: () => void; // the person moved the transcript themselves
}

// A one-line row; each row takes the height its whole text needs once drawn.
const ESTIMATED_ROW_HEIGHT = 40;

// The name a segment's speaker is shown by: the meeting speaker assigned by hand or found by diarization, else
// the meeting's labels for the microphone and the system audio when speaker labels are on, else the channel's
// plain name.
export function speaker_name(
  segment: MeetingTranscript,
  labels: ResolvedSpeakerLabels | null,
  speakers: ReadonlyMap<number, string>,
): string | null {
  const diarized = segment.assigned_meeting_speaker_id ?? segment.detected_meeting_speaker_id;
  if (diarized !== undefined && speakers.has(diarized)) return speakers.get(diarized)!;
  const speaker = segment.speaker;
  if (!speaker) return null;
  return speaker === 'mic' || speaker === 'system' ? side_label(speaker, labels) : speaker;
}

// The index of the segment that holds `seconds`: the last one that starts at or before it.
export function segment_at(segments: readonly MeetingTranscript[], seconds: number): number {
  let lo = 0;
  let hi = segments.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const start = segments[mid].audio_start_time;
    if (start !== undefined && start <= seconds) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// The text and speaker being edited; kept by the transcript, so an edit outlives its row scrolling out of view. It
// keeps what its row held when it was opened, so what the person typed is told apart from what a job rewrote. A
// finished edit whose row a job rewrote is kept by the meeting page as one too.
export interface Draft {
  id: string;
  text: string;
  speaker: string;
  opened_text: string;
  opened_speaker: string;
  start: number | undefined; // the row's start time: after a rewrite, the row that holds it takes the draft
}

const is_side = (speaker: string | undefined) => speaker === 'mic' || speaker === 'system';

const typed = (d: Draft) => d.text !== d.opened_text || d.speaker !== d.opened_speaker;

// The change a draft makes to `row`: only what the person typed, never the row's own text written back.
function edit_of(draft: Draft, row: MeetingTranscript): SegmentEdit | null {
  const edit: SegmentEdit = { id: row.id };
  if (draft.text !== draft.opened_text && draft.text !== row.text) edit.text = draft.text;
  const speaker = draft.speaker;
  if (
    speaker !== draft.opened_speaker &&
    is_side(speaker) &&
    is_side(row.speaker) &&
    speaker !== row.speaker
  )
    edit.speaker = speaker;
  return edit.text === undefined && edit.speaker === undefined ? null : edit;
}

function Editor({
  segment,
  draft,
  on_change,
  on_done,
}: {
  segment: MeetingTranscript;
  draft: Draft;
  on_change: (draft: Draft) => void;
  on_done: (edit: SegmentEdit | null) => void;
}) {
  const text_box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => text_box.current?.focus(), []);
  // Escape in any of the editor's controls leaves the change unsaved.
  const leave = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    on_done(null);
  };
  return (
    <form
      class="segment-editor"
      aria-label="Edit segment"
      onSubmit={(e) => {
        e.preventDefault();
        on_done(edit_of(draft, segment));
      }}
    >
      <textarea
        ref={text_box}
        aria-label="Segment text"
        onKeyDown={leave}
        value={draft.text}
        onInput={(e) => on_change({ ...draft, text: (e.currentTarget as HTMLTextAreaElement).value })}
      />
      {is_side(segment.speaker) && (
        <select
          aria-label="Segment speaker"
          onKeyDown={leave}
          value={draft.speaker}
          onChange={(e) => on_change({ ...draft, speaker: (e.currentTarget as HTMLSelectElement).value })}
        >
          <option value="mic">Microphone</option>
          <option value="system">System audio</option>
        </select>
      )}
      <button type="submit" class="primary" onKeyDown={leave}>
        Done
      </button>
      <button type="button" onKeyDown={leave} onClick={() => on_done(null)}>
        Cancel
      </button>
    </form>
  );
}

// A typed draft whose row a job rewrote: the words stay, with the row that now holds their time to take them.
// `finished`: an edit already ended with "Done", kept unsaved, rather than an editor still open.
export function Rewritten({
  draft,
  target,
  finished = false,
  on_change,
  on_done,
}: {
  draft: Draft;
  target: MeetingTranscript | null;
  finished?: boolean;
  on_change: (draft: Draft) => void;
  on_done: (edit: SegmentEdit | null) => void;
}) {
  const text_box = useRef<HTMLTextAreaElement>(null);
  useFocusWhenLost(text_box);
  const at = (s: number | undefined) => (s === undefined ? '' : ` at ${format_duration(s)}`);
  const edit = target ? edit_of(draft, target) : null;
  return (
    <form
      class="segment-editor segment-rewritten"
      aria-label="Edit of a rewritten row"
      onSubmit={(e) => {
        e.preventDefault();
        on_done(edit);
      }}
    >
      <p role="status">
        The row{at(draft.start)} changed {finished ? 'before your edit of it was saved' : 'while you edited it'}: a job
        rewrote the transcript. Your text is kept here.
      </p>
      <textarea
        ref={text_box}
        aria-label="Segment text"
        value={draft.text}
        onInput={(e) => on_change({ ...draft, text: (e.currentTarget as HTMLTextAreaElement).value })}
      />
      {is_side(draft.opened_speaker) && (
        <select
          aria-label="Segment speaker"
          value={draft.speaker}
          onChange={(e) => on_change({ ...draft, speaker: (e.currentTarget as HTMLSelectElement).value })}
        >
          <option value="mic">Microphone</option>
          <option value="system">System audio</option>
        </select>
      )}
      <p>{target ? `The row${at(target.audio_start_time)} now reads: “${target.text}”` : 'No row holds its time now.'}</p>
      {target && (
        <button type="submit" class="primary" disabled={!edit}>
          Apply to the row{at(target.audio_start_time)}
        </button>
      )}
      <button type="button" onClick={() => on_done(null)}>
        Discard
      </button>
    </form>
  );
}

export function Transcript({ segments, labels, speakers, current, follow, on_play, picked, on_pick, on_edit, on_scroll_away }: Props) {
  const [editing, set_editing] = useState<Draft | null>(null);
  // The row asked for while another row's editor holds a changed draft: opening it waits for the person's word.
  const [asked_for, set_asked_for] = useState<MeetingTranscript | null>(null);
  const open_editor = (s: MeetingTranscript) => {
    const speaker = s.speaker ?? '';
    set_editing({ id: s.id, text: s.text, speaker, opened_text: s.text, opened_speaker: speaker, start: s.audio_start_time });
  };
  // An open editor with typed words is unsaved work, even before "Done", and so is one whose row a job rewrote
  // until the person applies or discards it.
  const changed = useRef(false);
  const open = editing ? segments.find((s) => s.id === editing.id) : undefined;
  const rewritten = !!editing && !open && typed(editing);
  changed.current = !!editing && typed(editing);
  useEffect(() => hold_unsaved(() => (changed.current ? 'the row being edited' : null)), []);
  // An editor nobody typed in goes with its row.
  useEffect(() => {
    if (editing && !open && !typed(editing)) set_editing(null);
  }, [editing, open]);
  const target = rewritten && editing.start !== undefined ? segments[segment_at(segments, editing.start)] ?? null : null;
  const edit = (s: MeetingTranscript) => {
    if (editing?.id === s.id) return;
    if (changed.current) set_asked_for(s);
    else open_editor(s);
  };
  const done = (edit: SegmentEdit | null) => {
    set_editing(null);
    if (edit) on_edit(edit);
  };
  const rewritten_editor = rewritten && (
    <Rewritten draft={editing} target={target} on_change={set_editing} on_done={done} />
  );
  if (segments.length === 0) {
    return (
      <>
        {rewritten_editor}
        <p class="empty">This meeting has no transcript.</p>
      </>
    );
  }
  return (
    <>
      {rewritten_editor}
      {asked_for && (
        <UnsavedQuestion
          title="Edit another row?"
          words="the row being edited"
          go="Discard and edit"
          on_stay={() => set_asked_for(null)}
          on_go={() => {
            open_editor(asked_for);
            set_asked_for(null);
          }}
        />
      )}
      <VirtualList
        items={segments}
        row_height={ESTIMATED_ROW_HEIGHT}
        measured
        label="Transcript"
        class_name="transcript"
        item_key={(s) => s.id}
        scroll_to={follow}
        on_enter={edit}
        on_person_scroll={on_scroll_away}
        row={(s, i, tab) => {
          // The editor opens in its row's place, so the person edits the text where they read it.
          if (editing?.id === s.id) {
            return (
              <Editor segment={s} draft={editing} on_change={set_editing} on_done={done} />
            );
          }
          const name = speaker_name(s, labels, speakers);
          return (
            <div
              class={`segment${i === current ? ' current' : ''}`}
              data-segment-id={s.id}
              aria-current={i === current ? 'true' : undefined}
              tabIndex={tab}
              data-row-focus
            >
              <button
                type="button"
                tabIndex={tab}
                class="segment-play"
                disabled={s.audio_start_time === undefined}
                onClick={() => on_play(s)}
                aria-label={`Play from ${s.audio_start_time === undefined ? '' : format_duration(s.audio_start_time)}`}
              >
                {s.audio_start_time === undefined ? '–' : format_duration(s.audio_start_time)}
              </button>
              <div class="segment-body" role="presentation" onClick={() => s.audio_start_time !== undefined && on_play(s)}>
                {name && <span class="segment-speaker">{name}</span>}
                <span class="segment-text">{s.text}</span>
              </div>
              {on_pick && (
                <button
                  type="button"
                  tabIndex={tab}
                  class="secondary segment-pick"
                  aria-pressed={picked === s.id}
                  onClick={() => on_pick(s)}
                >
                  Move
                </button>
              )}
              <button type="button" tabIndex={tab} class="secondary segment-edit" onClick={() => edit(s)}>
                Edit
              </button>
            </div>
          );
        }}
      />
    </>
  );
}
