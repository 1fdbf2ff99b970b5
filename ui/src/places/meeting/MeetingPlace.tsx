// One meeting (`#/meeting/<id>`), opened from the list, a search hit, a notification or a corvanezyle: link: its
// title, the notice of an interrupted recording with its recoveries, the transcript's gaps, the audio player and the transcript, with edits kept on the page
// (and undone one by one) until they are saved, the meeting's folder, and its delete.
import { useEffect, useMemo, useReducer, useRef, useState } from 'preact/hooks';
import { audio_file_url, error_text } from '../../bridge/channel';
import {
  api_delete_meeting,
  api_get_meeting,
  api_get_meeting_audio_path,
  api_save_meeting_title,
  api_update_transcript_segments,
  api_update_transcript_speaker_segments,
  get_audio_player_config,
  get_meeting_speakers,
  get_resolved_speaker_labels,
  open_meeting_folder,
  type MeetingDetails,
  type MeetingTranscript,
  type MeetingSpeaker,
  type ResolvedSpeakerLabels,
} from '../../bridge/commands';
import { meetings_changed } from '../../app/recording';
import { Dialog } from '../../components/Dialog';
import { TitleField } from '../../components/TitleField';
import { navigate } from '../../app/routes';
import { hold_unsaved } from '../../app/unsaved';
import { format_duration } from '../../components/format';
import { EVENTS, on } from '../../bridge/events';
import { on_meeting_job_ended } from './meeting_jobs';
import { take_open_at } from './open_at';
import { Export } from './Export';
import { SideLabels } from './SideLabels';
import { aac_problem, Player } from './Player';
import { audio_server_problem } from './audio_server';
import { TranscriptQuality } from './Quality';
import { InterruptedNotice } from './Recovery';
import { AUDIO_WAITING_TEXT, useHeldAudio } from './held_audio';
import { RetranscribeEntry } from './RetranscribeEntry';
import { Speakers } from './speakers/Speakers';
import { Summary } from './summary/Summary';
import { meeting_deleted } from '../../app/usage';
import { segment_at, speaker_name, Transcript, type SegmentEdit } from './Transcript';
import { by_row, KeptEdits, NO_ROW_EDITS, row_edits, unsaved_count } from './row_edits';
import { RereadFailure } from './reread';

// The segments with the edits applied, in the order they were made.
export function with_edits(segments: readonly MeetingTranscript[], edits: readonly SegmentEdit[]): MeetingTranscript[] {
  if (edits.length === 0) return segments as MeetingTranscript[];
  const by_id = by_row(edits);
  return segments.map((s) => {
    const e = by_id.get(s.id);
    if (!e) return s;
    return { ...s, text: e.text ?? s.text, speaker: e.speaker ?? s.speaker };
  });
}

interface Audio {
  url: string | null;
  problem: string | null;
  off?: boolean;
}

async function read_audio(id: string): Promise<Audio> {
  try {
    const config = await get_audio_player_config();
    if (!config.enabled) return { url: null, problem: null, off: true };
  } catch (error) {
    return { url: null, problem: `The player settings could not be read: ${error_text(error)}` };
  }
  const unserved = await audio_server_problem();
  if (unserved) return { url: null, problem: unserved };
  try {
    const path = await api_get_meeting_audio_path(id);
    if (!path) return { url: null, problem: 'This meeting has no saved audio.' };
    const unplayable = aac_problem(path);
    if (unplayable) return { url: null, problem: unplayable };
    const url = audio_file_url(path);
    return url ? { url, problem: null } : { url: null, problem: 'The audio cannot be played here.' };
  } catch (error) {
    return { url: null, problem: `The audio could not be found: ${error_text(error)}` };
  }
}

function DeleteDialog({ id, on_close }: { id: string; on_close: () => void }) {
  const [files, set_files] = useState(false);
  const [problem, set_problem] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  return (
    <Dialog title="Delete this meeting" alert on_cancel={on_close}>
      <p>Delete this meeting and its transcript? This cannot be undone.</p>
      <label>
        <input
          type="checkbox"
          checked={files}
          disabled={busy}
          onChange={(e) => set_files((e.currentTarget as HTMLInputElement).checked)}
        />{' '}
        Also delete its folder with the recording's files
      </label>
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
      <div class="dialog-buttons">
        <button type="button" data-autofocus onClick={on_close}>
          Cancel
        </button>
        <button
          type="button"
          class="danger"
          disabled={busy}
          onClick={async () => {
            set_busy(true);
            try {
              await api_delete_meeting(id, files);
              meeting_deleted(id);
              meetings_changed.value += 1;
              navigate({ place: 'meetings' });
            } catch (error) {
              set_problem(`The meeting was not deleted: ${error_text(error)}`);
              set_busy(false);
            }
          }}
        >
          Delete
        </button>
      </div>
    </Dialog>
  );
}

export function MeetingPlace({ id }: { id: string }) {
  const [meeting, set_meeting] = useState<MeetingDetails | null>(null);
  const [read_error, set_read_error] = useState<string | null>(null);
  const [reread_error, set_reread_error] = useState<string | null>(null); // the page stays as last read
  const [labels, set_labels] = useState<ResolvedSpeakerLabels | null>(null);
  const [speakers, set_speakers] = useState<ReadonlyMap<number, string>>(new Map());
  const [speakers_error, set_speakers_error] = useState<string | null>(null);
  const [audio_source, set_audio_source] = useState<Audio>({ url: null, problem: null });
  const [title, set_title] = useState('');
  const [rows_edited, edit_rows] = useReducer(row_edits, NO_ROW_EDITS);
  const { edits, kept } = rows_edited;
  // Speaker names typed and not saved, in words, and a count that tells the speakers to drop them.
  const [speaker_changes, set_speaker_changes] = useState<string | null>(null);
  const [speaker_discards, set_speaker_discards] = useState(0);
  const [problem, set_problem] = useState<string | null>(null);
  const [status, set_status] = useState<string | null>(null);
  const [time, set_time] = useState(-1);
  const [follow, set_follow] = useState<number | null>(null);
  const [picked, set_picked] = useState<string | null>(null); // the row "Move row" moves
  const [deleting, set_deleting] = useState(false);
  const [reads, set_reads] = useState(0); // a recovery added rows, or rows changed speaker: read the meeting again
  const [jobs_ended, set_jobs_ended] = useState(0); // a job of this meeting ended: its speakers may be new too
  const audio = useRef<HTMLAudioElement>(null);
  // The transcript follows playback until the person scrolls it, and again from the next Play or a row's time.
  const following = useRef(true);
  const meeting_ref = useRef<MeetingDetails | null>(null);
  meeting_ref.current = meeting;
  const unsaved = useRef<string | null>(null);
  // The transcript's unsaved edits, those kept over a rewritten row too, in the words every question about them uses.
  const unsaved_rows = unsaved_count(rows_edited);
  const row_changes = unsaved_rows ? `${unsaved_rows} transcript ${unsaved_rows === 1 ? 'change' : 'changes'}` : null;
  unsaved.current = [
    row_changes,
    meeting && title !== meeting.title ? 'the new title' : '',
  ]
    .filter(Boolean)
    .join(', ') || null;
  useEffect(() => hold_unsaved(() => unsaved.current), []);

  useEffect(() => {
    let live = true;
    set_meeting(null);
    set_read_error(null);
    set_reread_error(null);
    edit_rows({ kind: 'discard' });
    set_problem(null);
    set_status(null);
    // Nothing of the meeting open before stays while this one's reads answer: not its audio, play time, picked
    // row or names, nor its delete question.
    set_audio_source({ url: null, problem: null });
    set_time(-1);
    set_follow(null);
    set_picked(null);
    set_labels(null);
    set_deleting(false);
    following.current = true;
    get_resolved_speaker_labels(id).then(
      (l) => live && set_labels(l),
      () => live && set_labels(null), // the channel names stand in for the labels
    );
    set_speakers(new Map());
    set_speakers_error(null);
    get_meeting_speakers(id).then(
      (r) => live && set_speakers(new Map(r.speakers.map((s) => [s.meetingSpeakerId, s.displayName]))),
      (error) => live && set_speakers_error(`The meeting's speakers could not be read: ${error_text(error)}`),
    );
    void read_audio(id).then((a) => live && set_audio_source(a));
    return () => {
      live = false;
    };
  }, [id]);

  // Audio held after a stop on a full disk: once written or given up, the meeting and its audio are read again,
  // at each of its events, until the row is no longer 'interrupted'.
  const audio_waiting = useHeldAudio(id, (live) => {
    if (meeting_ref.current && meeting_ref.current.status !== 'interrupted') return;
    set_reads((r) => r + 1);
    void read_audio(id).then((a) => live() && set_audio_source(a));
  });

  // A job of this meeting that ends may have rewritten its rows, and a summary may have given it a title.
  useEffect(() => {
    const stops = [
      on_meeting_job_ended(id, (result) => {
        set_reads((r) => r + 1);
        set_jobs_ended((n) => n + 1);
        // A retranscription started here whose rows are saved but whose folder files are not says so here too.
        if (result?.kind === 'retranscription' && result.folderCopyUnwritten) set_status(result.folderCopyUnwritten);
      }),
      on(EVENTS.MEETING_TITLE_UPDATED, (p) => {
        if (p?.meetingId !== id) return;
        set_meeting((m) => (m ? { ...m, title: p.title } : m));
        // A title the person is typing stays theirs; an untouched field shows the new title.
        set_title((t) => (t === meeting_ref.current?.title ? p.title : t));
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [id]);

  // Read again after a recovery or a job (`reads`), the page's own edits kept. A read again that fails leaves the
  // page as it was, with what is typed on it; only a first read that fails has no page to show.
  useEffect(() => {
    let live = true;
    const first = meeting_ref.current?.id !== id;
    api_get_meeting(id).then(
      (m) => {
        if (!live) return;
        // A title the person is typing stays theirs.
        set_title((t) => (meeting_ref.current === null || t === meeting_ref.current.title ? m.title : t));
        edit_rows({ kind: 'read', before: first ? [] : (meeting_ref.current?.transcripts ?? []), after: m.transcripts });
        set_meeting(m);
        set_read_error(null);
        set_reread_error(null);
        const start = take_open_at(id);
        if (start !== null) {
          set_time(start);
          set_follow(segment_at(m.transcripts, start));
        }
      },
      (error) => {
        if (!live) return;
        if (first) set_read_error(`The meeting could not be read: ${error_text(error)}`);
        else set_reread_error(error_text(error));
      },
    );
    return () => {
      live = false;
    };
  }, [id, reads]);

  const segments = useMemo(() => with_edits(meeting?.transcripts ?? [], edits), [meeting, edits]);
  const current = time < 0 ? -1 : segment_at(segments, time);
  // Rows that speak as the microphone or the computer's audio, with no detected or assigned speaker.
  const has_sides = useMemo(
    () =>
      segments.some(
        (s) =>
          (s.speaker === 'mic' || s.speaker === 'system') &&
          (s.assigned_meeting_speaker_id ?? s.detected_meeting_speaker_id) == null,
      ),
    [segments],
  );

  if (read_error) {
    return (
      <section class="place meeting">
        <p class="error" role="alert">
          {read_error}
        </p>
        <a href="#/meetings">Back to the meetings</a>
      </section>
    );
  }
  if (!meeting) return <p role="status">Opening the meeting…</p>;

  const fail = (doing: string) => (error: unknown) => set_problem(`${doing}: ${error_text(error)}`);
  const interrupted = meeting.status === 'interrupted' && !meeting.interrupted_dismissed_at;

  // The rename is believed once the meeting, read again, carries the new title.
  const save_title = async () => {
    const wanted = title;
    let unwritten: string | undefined;
    try {
      unwritten = (await api_save_meeting_title(id, wanted)).folderCopyUnwritten;
    } catch (error) {
      fail('The title was not saved')(error);
      return;
    }
    meetings_changed.value += 1;
    try {
      const stored = await api_get_meeting(id);
      set_meeting((m) => (m ? { ...m, title: stored.title } : m));
      if (stored.title !== wanted) {
        set_problem(`The title was not saved: the meeting is still called “${stored.title}”.`);
        return;
      }
      set_status(unwritten ?? 'The title is saved.');
      set_problem(null);
    } catch (error) {
      fail('The title was sent, but the meeting could not be read back to check it')(error);
    }
  };

  const save_edits = async () => {
    const merged = by_row(edits);
    const texts = [...merged.values()].filter((e) => e.text !== undefined).map((e) => ({ id: e.id, text: e.text! }));
    const speakers = [...merged.values()]
      .filter((e) => e.speaker !== undefined)
      .map((e) => ({ id: e.id, speaker: e.speaker! }));
    // An answer without its count says nothing was changed.
    const count = (answer: { updated?: unknown } | null) => (typeof answer?.updated === 'number' ? answer.updated : 0);
    let saved = 0;
    try {
      if (texts.length) saved += count(await api_update_transcript_segments(id, texts));
      if (speakers.length) saved += count(await api_update_transcript_speaker_segments(id, speakers));
    } catch (error) {
      fail('The transcript was not saved')(error);
      return;
    }
    const sent = texts.length + speakers.length;
    edit_rows({ kind: 'saved' });
    if (saved < sent) {
      // Rows the page changed are no longer the meeting's (it was transcribed again, or rows were split): what
      // is stored now is shown, and the person says again what they meant.
      set_problem(
        `Only ${saved} of ${sent} changes were saved: the transcript changed since it was opened. It is shown as stored now; make the lost changes again.`,
      );
      set_reads((r) => r + 1);
      return;
    }
    set_meeting({ ...meeting, transcripts: segments });
    set_status('The transcript is saved.');
    set_problem(null);
  };

  const speakers_changed = (list: readonly MeetingSpeaker[], rows_changed: boolean) => {
    set_speakers(new Map(list.map((s) => [s.meetingSpeakerId, s.displayName])));
    if (rows_changed) set_reads((r) => r + 1);
  };

  // The transcript as a summary reads it: one line per row, with the speaker's name.
  const transcript_line = (s: MeetingTranscript) => {
    const name = speaker_name(s, labels, speakers);
    return name ? `${name}: ${s.text}` : s.text;
  };
  const transcript_text = () => segments.map(transcript_line).join('\n');
  // The transcript as a person reads it in a file: each row after its start time, as stored.
  const transcript_file_text = () =>
    meeting.transcripts
      .map((s) => (s.audio_start_time === undefined ? '' : `[${format_duration(s.audio_start_time)}] `) + transcript_line(s))
      .join('\n');

  const play = (s: MeetingTranscript) => {
    const el = audio.current;
    if (!el || s.audio_start_time === undefined) return;
    el.currentTime = s.audio_start_time;
    set_time(s.audio_start_time);
    set_picked(s.id);
    following.current = true;
    void el.play()?.catch(fail('The audio did not play'));
  };

  return (
    <section
      class="place meeting"
      data-meeting-id={id}
      aria-label="Meeting"
      // The player's own Play (its media event does not bubble, so it is heard on the way down).
      onPlayCapture={(e) => {
        if (e.target === audio.current) following.current = true;
      }}
    >
      <header class="place-header">
        <form
          class="title-form"
          onSubmit={(e) => {
            e.preventDefault();
            void save_title();
          }}
        >
          <TitleField class_name="meeting-title-input" label="Title" value={title} on_input={set_title} />
          {title !== meeting.title && <button type="submit">Save title</button>}
        </form>
        <div class="meeting-actions">
          <button type="button" onClick={() => open_meeting_folder(id).catch(fail('The folder did not open'))}>
            Open folder
          </button>
          <button type="button" class="danger" onClick={() => set_deleting(true)}>
            Delete
          </button>
        </div>
      </header>
      {deleting && <DeleteDialog id={id} on_close={() => set_deleting(false)} />}
      {interrupted && !audio_waiting && (
        <InterruptedNotice
          id={id}
          on_dismissed={() => set_meeting({ ...meeting, interrupted_dismissed_at: new Date().toISOString() })}
          on_recovered={() => set_reads(reads + 1)}
        />
      )}
      <TranscriptQuality id={id} />
      {speakers_error && <p class="muted">{speakers_error}</p>}
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
      {status && !problem && <p role="status">{status}</p>}
      {reread_error && <RereadFailure error={reread_error} on_again={() => set_reads((r) => r + 1)} />}
      <Player
        audio={audio}
        url={audio_source.url}
        problem={audio_waiting ? AUDIO_WAITING_TEXT : audio_source.problem}
        off={audio_source.off}
        on_time={(t) => {
          set_time(t);
          if (following.current && audio.current && !audio.current.paused) set_follow(segment_at(segments, t));
        }}
      />
      {edits.length > 0 && (
        <div class="edit-bar">
          <span>
            {edits.length} unsaved {edits.length === 1 ? 'change' : 'changes'}
          </span>
          <button type="button" onClick={() => edit_rows({ kind: 'undo' })}>
            Undo
          </button>
          <button type="button" class="primary" onClick={() => void save_edits()}>
            Save changes
          </button>
        </div>
      )}
      {labels && has_sides && (
        <SideLabels
          key={id}
          meeting_id={id}
          labels={labels}
          on_saved={set_labels}
        />
      )}
      <Speakers
        meeting_id={id}
        selected={segments.find((s) => s.id === picked) ?? null}
        unsaved_rows={row_changes}
        refresh={jobs_ended}
        discards={speaker_discards}
        on_unsaved={set_speaker_changes}
        on_discard_rows={() => edit_rows({ kind: 'discard' })}
        on_changed={speakers_changed}
      />
      <Summary meeting_id={id} transcript_text={transcript_text} />
      <RetranscribeEntry
        meeting_id={id}
        title={meeting.title}
        unsaved_rows={row_changes}
        unsaved_speakers={speaker_changes}
        on_discard={(rows) => {
          if (rows) edit_rows({ kind: 'discard' });
          set_speaker_discards((n) => n + 1);
        }}
      />
      <Export meeting_id={id} transcript_text={transcript_file_text} unsaved_changes={unsaved_rows} />
      <KeptEdits kept={kept} segments={segments} on_change={edit_rows} />
      <Transcript
        segments={segments}
        labels={labels}
        speakers={speakers}
        current={current}
        follow={follow}
        on_play={play}
        picked={picked}
        on_pick={speakers.size > 0 ? (s) => set_picked(s.id) : undefined}
        on_edit={(edit) => edit_rows({ kind: 'add', edit })}
        on_scroll_away={() => {
          following.current = false;
          set_follow(null); // the next row to follow is asked for afresh, even the one asked for last
        }}
      />
    </section>
  );
}
