// Retranscription of a saved meeting, for the meeting's place to show: the engine, model and language, the whole
// meeting or the part from a chosen point on, and what becomes of the transcript and the hand-given speaker names,
// said before the user starts; a whole meeting's run over unsaved transcript edits asks first, since its new rows
// leave those edits nothing to change, and so does any run over unsaved speaker names, since it finds the speakers
// anew. The job is then followed in the jobs place; the page says it is queued until it ends.
import { useEffect, useState } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import { start_retranscription } from '../../bridge/commands';
import { route_hash } from '../../app/routes';
import { UnsavedQuestion } from '../../app/unsaved';
import { feature_used } from '../../app/usage';
import { useLatest } from '../../components/use_latest';
import { EVENTS, on } from '../../bridge/events';
import { is_terminal, jobs, read_jobs } from './jobs';
import { choice_args, TranscriptionChoiceFields, useChoiceForm } from './TranscriptionChoice';

export interface RetranscribeProps {
  meetingId: string;
  meetingFolderPath: string;
  meetingTitle: string;
  unsavedRows?: string | null; // the meeting's unsaved transcript edits, in words
  unsavedSpeakers?: string | null; // its unsaved speaker names, in words
  // The person gave up what the question named: the speaker names, and with a whole meeting's run the edits too.
  onDiscard?: (rows: boolean) => void;
  onEnded?: () => void; // the job started here ended
}

const NAMES_KEPT =
  'Speaker names you gave by hand are carried over to the speakers the new run finds when their voices match ' +
  'closely; a name without a confident match is dropped, and the finished job says how many were.';

export function Retranscribe({
  meetingId,
  meetingFolderPath,
  meetingTitle,
  unsavedRows = null,
  unsavedSpeakers = null,
  onDiscard,
  onEnded,
}: RetranscribeProps) {
  const choice = useChoiceForm();
  const [span, set_span] = useState<'whole' | 'from'>('whole');
  const [from_s, set_from_s] = useState('');
  const [refusal, set_refusal] = useState<string | null>(null);
  // The job started here, by its id (null: the backend named none), until it ends.
  const [started, set_started] = useState<{ job: string | null } | null>(null);
  const [busy, set_busy] = useState(false);
  const [asking, set_asking] = useState(false);

  const start_s = Number(from_s);
  const span_ok = span === 'whole' || (from_s.trim() !== '' && Number.isFinite(start_s) && start_s >= 0);
  const unsaved = [unsavedSpeakers, span === 'whole' ? unsavedRows : null].filter(Boolean).join(', ') || null;

  const start = async () => {
    if (!choice?.ready) return;
    set_busy(true);
    set_refusal(null);
    try {
      const answer = await start_retranscription({
        meetingId,
        meetingFolderPath,
        displayTitle: meetingTitle,
        ...choice_args(choice.choice),
        ...(span === 'from' ? { spanStartS: start_s } : {}),
      });
      feature_used('retranscription');
      set_started({ job: answer.jobId ?? null });
      await read_jobs();
    } catch (error) {
      set_refusal(`The retranscription did not start: ${error_text(error)}`);
    } finally {
      set_busy(false);
    }
  };

  // The queued words go with the job: at its end (its event, or the jobs list that has it ended) the form is back.
  const job = started?.job ?? null;
  const listed = job === null ? undefined : jobs.value.find((j) => j.id === job);
  const over = listed !== undefined && is_terminal(listed.state);
  const finish = useLatest(() => {
    set_started(null);
    onEnded?.();
  });
  useEffect(() => {
    if (!started) return;
    if (over) {
      finish();
      return;
    }
    const ended = (p: { id: string; kind: string; result?: { meetingId?: string | null } | null } | null) => {
      if (!p) return;
      if (job !== null ? p.id === job : p.kind === 'retranscription' && p.result?.meetingId === meetingId) finish();
    };
    const stops = [on(EVENTS.JOB_COMPLETED, ended), on(EVENTS.JOB_FAILED, ended), on(EVENTS.JOB_CANCELLED, ended)];
    return () => stops.forEach((stop) => stop());
  }, [started, over, job, meetingId, finish]);

  if (started) {
    return (
      <p role="status">
        The retranscription is queued. <a href={route_hash({ place: 'jobs' })}>Follow it in Jobs</a>.
      </p>
    );
  }
  return (
    <>
      {asking && unsaved && (
        <UnsavedQuestion
          title="Transcribe the meeting again?"
          words={unsaved}
          go="Discard and transcribe again"
          on_stay={() => set_asking(false)}
          on_go={() => {
            set_asking(false);
            onDiscard?.(span === 'whole' && unsavedRows !== null);
            void start();
          }}
        />
      )}
      <form
        class="retranscribe"
        aria-label="Retranscribe"
        onSubmit={(e) => {
          e.preventDefault();
          if (unsaved) set_asking(true);
          else void start();
        }}
      >
        <TranscriptionChoiceFields form={choice} idPrefix="retranscribe" />
        <fieldset>
          <legend>What to transcribe</legend>
          <label>
            <input type="radio" name="span" checked={span === 'whole'} onChange={() => set_span('whole')} />
            The whole meeting: its transcript is replaced by the new one.
          </label>
          <label>
            <input type="radio" name="span" checked={span === 'from'} onChange={() => set_span('from')} />
            From a point on: the transcript is kept, and what it lacks after that point is added.
          </label>
          {span === 'from' && (
            <>
              <label for="retranscribe-from">Start at (seconds)</label>
              <input
                id="retranscribe-from"
                type="number"
                min={0}
                step="any"
                value={from_s}
                onInput={(e) => set_from_s((e.target as HTMLInputElement).value)}
              />
            </>
          )}
        </fieldset>
        <p class="job-note">{NAMES_KEPT}</p>
        <button type="submit" class="primary" disabled={busy || !span_ok || !choice?.ready}>
          Retranscribe
        </button>
        {refusal && (
          <p class="error" role="alert">
            {refusal}
          </p>
        )}
      </form>
    </>
  );
}
