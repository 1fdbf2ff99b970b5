// A meeting's speakers: finding them (a speaker detection job with its row and progress in Jobs, stoppable there
// and here, shown as under way whenever the page comes back to it; its degraded and failed ends said in words), and their review: a short clip of each detected speaker, renames and merges kept on the page until
// "Save speakers" commits them together, a speaker added by hand, one transcript row moved to another speaker,
// and "Mark as reviewed". Every change that reaches the backend tells the meeting (`on_changed`), so the
// transcript shows the new names at once.
import { useEffect, useRef, useState } from 'preact/hooks';
import { audio_file_url, CommandError, error_text } from '../../../bridge/channel';
import { audio_server_problem } from '../audio_server';
import {
  api_get_meeting_folder_path,
  discard_staged_diarization_result_for_folder,
  jobs_cancel,
  jobs_submit_diarization,
  jobs_submit_diarization_rerun,
  commit_meeting_speaker_changes,
  create_meeting_speaker,
  get_meeting_speakers,
  get_speaker_group_preview_clip,
  get_speaker_review_state,
  mark_speaker_reviewed,
  set_segment_speaker,
  type MeetingSpeaker,
  type MeetingTranscript,
  type SpeakerReviewState,
} from '../../../bridge/commands';
import { EVENTS, on } from '../../../bridge/events';
import { jobs, live_jobs, read_jobs } from '../../jobs/jobs';
import { format_duration } from '../../../components/format';
import { NumberField, number_or_refusal, type NumberRules } from '../../../components/NumberField';
import { useLatest } from '../../../components/use_latest';
import { useNewest } from '../../../components/use_newest';
import { aac_problem } from '../Player';
import { hold_unsaved, UnsavedQuestion } from '../../../app/unsaved';
import { feature_used } from '../../../app/usage';
import { changes_of, commit_error_text, draft_size, empty_draft, merged, renamed, unmerged } from './review';

interface Props {
  meeting_id: string;
  selected: MeetingTranscript | null; // the transcript row the person picked (or played last): "Move row" moves it
  unsaved_rows?: string | null; // the transcript's unsaved edits in words, which a new detection would leave behind
  refresh?: number; // changes when a job of the meeting ended: the speakers are read again, the draft kept
  discards?: number; // changes when the person gave up the unsaved speaker changes elsewhere ("Discard and transcribe again")
  on_unsaved?: (words: string | null) => void; // the unsaved speaker changes in words, whenever they change
  on_discard_rows?: () => void; // the person gave up the transcript's unsaved edits ("Discard and find speakers")
  // `rows_changed`: transcript rows have other speakers now, so the meeting reads its rows again.
  on_changed: (speakers: readonly MeetingSpeaker[], rows_changed: boolean) => void;
}

// How many speakers a person may ask a new detection for; empty leaves it to the detection.
const SPEAKER_COUNT: NumberRules = { whole: true, min: 1, max: 20 };

const DEGRADED: Record<string, string> = {
  no_speakers_found: 'Speaker detection finished but found no speakers in this audio.',
  artifact_write_failed: 'The speakers were found, but their file in the meeting folder could not be written.',
  partial_embedding_loss: 'The speakers were found, but much of the audio was too unclear to tell the voices apart.',
  diarization_failed: 'Speaker detection failed.',
};

const degraded_text = (reason: string) => DEGRADED[reason] ?? `Speaker detection ended early: ${reason}.`;

// The words of a failed run; a missing model file says where the model set goes.
export function run_error_text(text: string): string {
  if (text.includes('missing diarization model file'))
    return `Speaker detection needs its model set, which is not installed: ${text}. Put the six model files and their manifest.json into models/diarization/ of the application-data folder (see the README), then try again.`;
  return `Speaker detection failed: ${text}`;
}

export function Speakers({
  meeting_id,
  selected,
  unsaved_rows = null,
  refresh = 0,
  discards = 0,
  on_unsaved,
  on_discard_rows,
  on_changed,
}: Props) {
  const [speakers, set_speakers] = useState<MeetingSpeaker[] | null>(null);
  const [added, set_added] = useState<MeetingSpeaker[]>([]); // made by hand, listed once they own a row
  const [review, set_review] = useState<SpeakerReviewState | null>(null);
  const [draft, set_draft] = useState(empty_draft);
  const [submitting, set_submitting] = useState(false);
  const [count, set_count] = useState('');
  // The meeting's detection under way, as the jobs list has it (read back through `jobs_list` on every showing).
  const job = live_jobs.value.find((j) => j.kind === 'diarization' && j.meetingId === meeting_id) ?? null;
  const running = submitting || job !== null;
  // A retranscription of the meeting rebuilds its speakers (and the backend refuses a save while it runs).
  const rebuilding = live_jobs.value.some((j) => j.kind === 'retranscription' && j.meetingId === meeting_id);
  const closed = running || rebuilding;
  const ours = useLatest((id: string) => jobs.value.find((j) => j.id === id)?.meetingId === meeting_id);
  const [problem, set_problem] = useState<string | null>(null);
  const [status, set_status] = useState<string | null>(null);
  const [dropped, set_dropped] = useState<string | null>(null); // speaker changes a detection's end left behind
  const [new_name, set_new_name] = useState('');
  const [move_to, set_move_to] = useState('');
  const [clip, set_clip] = useState<{ url: string; start: number; end: number } | null>(null);
  const player = useRef<HTMLAudioElement>(null);
  const [asking, set_asking] = useState<{ afresh: boolean; rerun: boolean; words: string } | null>(null);
  const move_box = useRef<HTMLSelectElement>(null);
  const unsaved = useRef<string | null>(null);
  const draft_changes = draft_size(draft);
  const draft_words = draft_changes ? `${draft_changes} speaker ${draft_changes === 1 ? 'change' : 'changes'}` : null;
  unsaved.current = draft_words;
  useEffect(() => hold_unsaved(() => unsaved.current), []);
  const told = useLatest((words: string | null) => on_unsaved?.(words));
  useEffect(() => told(draft_words), [draft_words, told]);
  useEffect(() => {
    if (discards > 0) set_draft(empty_draft());
  }, [discards]);

  // A picked row is brought to the move form, so the next step is choosing its speaker.
  useEffect(() => {
    if (selected && document.activeElement?.closest('.segment')) move_box.current?.focus();
  }, [selected]);

  // Read on opening, after each change and at a job's end: a read that a newer one overtook (another
  // meeting opened meanwhile) is dropped, and answers null as a failed read does.
  const reads = useNewest();
  // A detection's end is said with the list of the read that wins: a read started after it (the page's own reload
  // of the rows) overtakes the one the ending asked for, and must say the ending in its place.
  const announce = useRef(false);
  const read = useLatest(async (rows_changed: boolean = true) => {
    let listed = null as MeetingSpeaker[] | null;
    await reads.run(
      () => Promise.all([get_meeting_speakers(meeting_id), get_speaker_review_state(meeting_id)]),
      ([list, state]) => {
        // The answer carries every field of a review speaker; its shared type names only the ones the transcript reads.
        listed = list.speakers as MeetingSpeaker[];
        set_speakers(listed);
        set_review(state);
        on_changed(listed, rows_changed);
        // A degraded ending says its own words ("diarization-degraded").
        if (announce.current && listed.length > 0) {
          set_status(`Found ${listed.length} ${listed.length === 1 ? 'speaker' : 'speakers'}.`);
        }
        announce.current = false;
      },
      (error) => {
        announce.current = false;
        set_problem(`The speakers could not be read: ${error_text(error)}`);
      },
    );
    return listed;
  });

  useEffect(() => {
    set_speakers(null);
    set_added([]);
    set_draft(empty_draft());
    set_problem(null);
    set_status(null);
    set_dropped(null);
    announce.current = false;
    void read(false);
    void read_jobs();
    const stops = [
      on(EVENTS.DIARIZATION_DEGRADED, (p) => {
        if (p?.meetingId === meeting_id) set_problem(degraded_text(p.reason));
      }),
      // The end of the meeting's detection job: the speakers are read again and the ending said. A new detection
      // stores its speakers under the ids of the old ones by cluster key, not by voice, so changes made before it
      // (its fields are closed while it runs) cannot be carried over: they are dropped, and said so.
      // A retranscription's end is the same for the names: it found the speakers anew, and the meeting page reads
      // them again.
      on(EVENTS.JOB_COMPLETED, (p) => {
        if (p?.result?.meetingId !== meeting_id) return;
        if (p.kind !== 'diarization' && p.kind !== 'retranscription') return;
        const left = unsaved.current;
        const run = p.kind === 'diarization' ? 'detection' : 'retranscription';
        if (left) set_dropped(`The ${run} found the speakers anew: ${left}, not saved before it, could not be kept.`);
        set_draft(empty_draft());
        if (p.kind !== 'diarization') return;
        announce.current = true;
        void read();
      }),
      on(EVENTS.JOB_FAILED, (p) => {
        if (p?.kind === 'diarization' && ours(p.id)) set_problem(run_error_text(p.error || 'no reason was given'));
      }),
      on(EVENTS.JOB_CANCELLED, (p) => {
        if (p?.kind === 'diarization' && ours(p.id)) set_status('Speaker detection was stopped.');
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [meeting_id, ours, read]);

  useEffect(() => {
    if (refresh > 0) void read(false);
  }, [refresh, read]);

  useEffect(() => {
    const el = player.current;
    if (!el || !clip) return;
    el.currentTime = clip.start;
    void el.play()?.catch((error: unknown) => set_problem(`The clip did not play: ${error_text(error)}`));
  }, [clip]);

  // `afresh`: the speakers the recording found while it ran are dropped first, so the run listens to the whole file.
  // `rerun`: a run again with the number of speakers asked for (none: the detection decides).
  const find = async (afresh = false, rerun = false) => {
    set_submitting(true);
    set_problem(null);
    set_status(null);
    set_dropped(null);
    try {
      if (afresh) {
        const folder = await api_get_meeting_folder_path(meeting_id);
        if (folder) await discard_staged_diarization_result_for_folder(folder);
      }
      if (rerun) {
        const wanted = number_or_refusal(count, SPEAKER_COUNT, 'Speakers');
        if ('refused' in wanted) {
          set_problem(wanted.refused);
          return;
        }
        await jobs_submit_diarization_rerun(meeting_id, wanted.value);
      } else await jobs_submit_diarization(meeting_id);
      feature_used('speaker_detection');
      await read_jobs();
    } catch (error) {
      set_problem(run_error_text(error_text(error)));
    } finally {
      set_submitting(false);
    }
  };

  // A new detection replaces the speakers and splits rows anew: unsaved renames and row edits would be lost.
  const ask_find = (afresh: boolean, rerun = false) => {
    const words = [unsaved.current, unsaved_rows].filter(Boolean).join(', ');
    if (words) set_asking({ afresh, rerun, words });
    else void find(afresh, rerun);
  };

  const preview = async (s: MeetingSpeaker) => {
    try {
      const c = await get_speaker_group_preview_clip(meeting_id, s.sourceClusterKey!);
      const unserved = await audio_server_problem();
      if (unserved) {
        set_problem(unserved);
        return;
      }
      const url = audio_file_url(c.audioPath);
      const unplayable = aac_problem(c.audioPath);
      if (unplayable) set_problem(unplayable);
      else if (!url) set_problem('The clip cannot be played here.');
      else set_clip({ url, start: c.startSeconds, end: c.endSeconds });
    } catch (error) {
      set_problem(`The clip could not be found: ${error_text(error)}`);
    }
  };

  const commit = async () => {
    if (!speakers) return;
    const changes = changes_of(draft, speakers);
    // Names typed back as they were, or for speakers the meeting no longer has: nothing to send, and nothing saved.
    if (changes.tags.length === 0 && changes.merges.length === 0) {
      set_draft(empty_draft());
      set_problem(null);
      set_status('Nothing was saved: no change to a speaker of this meeting was left to send.');
      return;
    }
    try {
      await commit_meeting_speaker_changes(meeting_id, changes);
      set_draft(empty_draft());
      set_problem(null);
      await read();
      set_status('The speakers are saved.');
    } catch (error) {
      set_problem(commit_error_text(error instanceof CommandError ? error.answer : error));
    }
  };

  const add_speaker = async () => {
    try {
      const made = await create_meeting_speaker(meeting_id, new_name);
      set_added([...added, made]);
      set_new_name('');
      set_move_to(String(made.meetingSpeakerId));
      set_status(`${made.displayName} is added; move a transcript row to them.`);
      set_problem(null);
    } catch (error) {
      set_problem(`The speaker was not added: ${error_text(error)}`);
    }
  };

  const move = async () => {
    if (!selected) return;
    try {
      await set_segment_speaker(meeting_id, selected.id, move_to === '' ? null : Number(move_to));
      await read();
      set_status('The row has its new speaker.');
      set_problem(null);
    } catch (error) {
      set_problem(`The row was not moved: ${error_text(error)}`);
    }
  };

  const mark = async () => {
    if (!review?.reviewKey) return;
    try {
      await mark_speaker_reviewed(meeting_id, review.reviewKey);
      set_review({ ...review, reviewed: true });
    } catch (error) {
      set_problem(`The review was not kept: ${error_text(error)}`);
    }
  };

  const listed = speakers ?? [];
  const targets = [...listed, ...added.filter((a) => !listed.some((s) => s.meetingSpeakerId === a.meetingSpeakerId))];
  const name_of = (id: number) => targets.find((s) => s.meetingSpeakerId === id)?.displayName ?? `#${id}`;
  const changes = draft_changes;

  return (
    <section class="speakers" aria-label="Speakers">
      <header class="section-header">
        <h2>Speakers</h2>
        {running ? (
          <>
            <span role="status">
              Finding the speakers{job?.progress != null ? ` (${Math.round(job.progress)} %)` : '…'} It has a row in{' '}
              <a href="#/jobs">Jobs</a>.
            </span>
            {job && (
              <button type="button" onClick={() => jobs_cancel(job.id).catch((e) => set_problem(error_text(e)))}>
                Stop
              </button>
            )}
          </>
        ) : (
          <>
            <button type="button" onClick={() => ask_find(false)}>
              {listed.length ? 'Find speakers again' : 'Find speakers'}
            </button>
            <button type="button" class="secondary" onClick={() => ask_find(true)}>
              From scratch
            </button>
            {listed.length > 0 && (
              <form
                class="speaker-rerun"
                aria-label="Run again with a number of speakers"
                onSubmit={(e) => {
                  e.preventDefault();
                  ask_find(false, true);
                }}
              >
                <NumberField label="Speakers (1 to 20; empty: any number)" text={count} onText={set_count} rules={SPEAKER_COUNT} />
                <button type="submit" class="secondary">
                  Run again
                </button>
              </form>
            )}
          </>
        )}
      </header>
      {asking && (
        <UnsavedQuestion
          title="Find the speakers again?"
          words={asking.words}
          go="Discard and find speakers"
          on_stay={() => set_asking(null)}
          on_go={() => {
            const { afresh, rerun } = asking;
            set_asking(null);
            set_draft(empty_draft());
            if (unsaved_rows) on_discard_rows?.();
            void find(afresh, rerun);
          }}
        />
      )}
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
      {status && !problem && <p role="status">{status}</p>}
      {dropped && (
        <p class="error" role="alert">
          {dropped}
        </p>
      )}
      {speakers === null && !problem && <p role="status">Reading the speakers…</p>}
      {closed && listed.length > 0 && (
        <p>
          {running
            ? 'The names can be changed once the speakers are found.'
            : 'The names can be changed once the meeting is transcribed again.'}
        </p>
      )}
      {speakers && listed.length === 0 && <p>No speakers are known for this meeting yet.</p>}
      {review && listed.length > 0 && (
        <p class="review-state">
          {review.reviewed ? (
            'You have reviewed these speakers.'
          ) : (
            <>
              Not reviewed yet.{' '}
              <button type="button" disabled={changes > 0} onClick={() => void mark()}>
                Mark as reviewed
              </button>
            </>
          )}
        </p>
      )}
      <ul class="speaker-list">
        {listed.map((s) => {
          const id = s.meetingSpeakerId;
          const into = draft.merged_into.get(id);
          return (
            <li key={id} data-speaker-id={id}>
              <input
                aria-label={`Name of ${s.displayName}`}
                value={draft.names.get(id) ?? s.displayName}
                disabled={closed || !s.sourceClusterKey || into !== undefined}
                onInput={(e) => set_draft(renamed(draft, id, (e.currentTarget as HTMLInputElement).value))}
              />
              <span class="speaker-stats">
                {s.segmentCount} {s.segmentCount === 1 ? 'row' : 'rows'}, {format_duration(s.totalDurationSeconds)}
                {s.boundProfileId !== null && ' · voice profile'}
              </span>
              {s.previewAvailable && s.sourceClusterKey && (
                <button type="button" onClick={() => void preview(s)}>
                  Play clip of {s.displayName}
                </button>
              )}
              {into !== undefined ? (
                <span>
                  Merged into {draft.names.get(into) ?? name_of(into)}{' '}
                  <button type="button" disabled={closed} onClick={() => set_draft(unmerged(draft, id))}>
                    Keep apart
                  </button>
                </span>
              ) : (
                // Only speakers that diarization found merge, as source or as target.
                s.sourceClusterKey && (
                <select
                  aria-label={`Merge ${s.displayName} into`}
                  value=""
                  disabled={closed}
                  onChange={(e) => {
                    const v = (e.currentTarget as HTMLSelectElement).value;
                    if (v) set_draft(merged(draft, id, Number(v)));
                  }}
                >
                  <option value="">Merge into…</option>
                  {listed
                    .filter(
                      (t) => t.meetingSpeakerId !== id && t.sourceClusterKey && !draft.merged_into.has(t.meetingSpeakerId),
                    )
                    .map((t) => (
                      <option key={t.meetingSpeakerId} value={String(t.meetingSpeakerId)}>
                        {draft.names.get(t.meetingSpeakerId) ?? t.displayName}
                      </option>
                    ))}
                </select>
                )
              )}
            </li>
          );
        })}
      </ul>
      {changes > 0 && (
        <div class="edit-bar">
          <span>
            {changes} unsaved speaker {changes === 1 ? 'change' : 'changes'}
          </span>
          <button type="button" onClick={() => set_draft(empty_draft())}>
            Discard
          </button>
          <button type="button" class="primary" disabled={closed} onClick={() => void commit()}>
            Save speakers
          </button>
        </div>
      )}
      <form
        class="speaker-add"
        onSubmit={(e) => {
          e.preventDefault();
          void add_speaker();
        }}
      >
        <input
          aria-label="New speaker's name"
          placeholder="Someone the detection missed"
          value={new_name}
          onInput={(e) => set_new_name((e.currentTarget as HTMLInputElement).value)}
        />
        <button type="submit">Add speaker</button>
      </form>
      {targets.length > 0 && (
        <form
          class="speaker-move"
          onSubmit={(e) => {
            e.preventDefault();
            void move();
          }}
        >
          <span>
            {selected
              ? `The row at ${format_duration(selected.audio_start_time ?? 0)}, “${selected.text.slice(0, 60)}”:`
              : 'Pick a transcript row (its “Move” button) to move it to another speaker.'}
          </span>
          <select
            ref={move_box}
            aria-label="Move to speaker"
            value={move_to}
            onChange={(e) => set_move_to((e.currentTarget as HTMLSelectElement).value)}
          >
            <option value="">The detected speaker</option>
            {targets.map((t) => (
              <option key={t.meetingSpeakerId} value={String(t.meetingSpeakerId)}>
                {t.displayName}
              </option>
            ))}
          </select>
          <button type="submit" disabled={!selected}>
            Move row
          </button>
        </form>
      )}
      {clip && (
        <audio
          ref={player}
          src={clip.url}
          aria-label="Speaker clip"
          controls
          onTimeUpdate={(e) => {
            const el = e.currentTarget as HTMLAudioElement;
            if (el.currentTime >= clip.end) el.pause();
          }}
        />
      )}
    </section>
  );
}
