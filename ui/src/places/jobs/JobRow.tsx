// One background job as the jobs place lists it: what it is, its state and progress as the backend reports them,
// and the actions its state allows. A refused action is shown under the job in the backend's words.
import { useState } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import {
  jobs_cancel,
  jobs_dismiss,
  jobs_force_remove,
  jobs_pause,
  jobs_resume,
  jobs_retry,
  jobs_retry_diarization,
  type JobKind,
  type JobResult,
  type JobSnapshot,
  type JobState,
} from '../../bridge/commands';
import { recording_state } from '../../app/recording';
import { route_hash } from '../../app/routes';
import { job_results, note_user_pause, paused_by_user, read_jobs } from './jobs';
import { Confirm } from '../../components/Dialog';

export const KIND_LABELS: Record<JobKind, string> = {
  import: 'Import',
  retranscription: 'Retranscription',
  diarization: 'Speaker identification',
};

export const STATE_LABELS: Record<JobState, string> = {
  queued: 'Waiting to start',
  running: 'Running',
  pausing: 'Pausing…',
  paused: 'Paused',
  resuming: 'Resuming…',
  cancelling: 'Cancelling…',
  succeeded: 'Done',
  failed: 'Failed',
  cancelled: 'Cancelled',
};

// Why a job waits that the user did not pause: the backend pauses running jobs for a recording (and for a
// built-in summary) and resumes them by itself afterwards; a queued job does not start while a recording runs.
function backend_pause_text(): string {
  return recording_state.value === 'idle'
    ? 'Paused by the application; it resumes by itself when the work it waits for has finished.'
    : 'Paused for the recording; it resumes by itself when the recording ends.';
}

const count = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;

function result_text(result: JobResult): string {
  switch (result.kind) {
    case 'import':
      return count(result.segmentsCount, 'transcript segment');
    case 'retranscription': {
      const dropped = result.speakerLabelRestoreDroppedCount;
      const note = dropped > 0 ? `; ${count(dropped, 'speaker name')} could not be carried over` : '';
      return `${count(result.segmentsCount, 'transcript segment')}${note}`;
    }
    case 'diarization':
      return `${count(result.speakerCount, 'speaker')} found`;
  }
}

function percent(progress: number | null): number | null {
  return progress === null || !Number.isFinite(progress) ? null : Math.max(0, Math.min(100, Math.round(progress)));
}

const LIVE_WITH_PROGRESS: JobState[] = ['running', 'pausing', 'paused', 'resuming', 'cancelling'];

// `meeting_title`: the title of the meeting the job works on, where the job's own title does not name it.
export function JobRow({ job, meeting_title }: { job: JobSnapshot; meeting_title?: string }) {
  const [refusal, set_refusal] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const [confirm_remove, set_confirm_remove] = useState(false);

  const act = async (doing: () => Promise<unknown>) => {
    set_busy(true);
    set_refusal(null);
    try {
      await doing();
    } catch (error) {
      set_refusal(error_text(error));
    } finally {
      set_busy(false);
    }
  };

  const retry = () =>
    act(async () => {
      if (job.kind === 'diarization') await jobs_retry_diarization(job.id, job.meetingId ?? '');
      else await jobs_retry(job.id);
      // The old record now names its successor.
      await read_jobs();
    });

  const s = job.state;
  const title_id = `job-${job.id}`;
  const shown = percent(job.progress);
  const result = job_results.value.get(job.id);
  const waiting_on_backend = (s === 'paused' || s === 'pausing') && !paused_by_user.value.has(job.id);

  return (
    <li class={`job job-${s}`} aria-labelledby={meeting_title ? `${title_id} ${title_id}-meeting` : title_id} data-job-id={job.id}>
      <div class="job-head">
        <span class="job-kind">{KIND_LABELS[job.kind]}</span>
        <span class="job-title" id={title_id}>
          {job.displayTitle}
        </span>
        {meeting_title && (
          <span class="job-meeting" id={`${title_id}-meeting`}>
            in “{meeting_title}”
          </span>
        )}
        <span class="job-state">{STATE_LABELS[s]}</span>
      </div>
      {LIVE_WITH_PROGRESS.includes(s) && (
        <div class="job-progress">
          <progress
            max={100}
            value={shown ?? undefined}
            aria-label={`${job.displayTitle}: progress`}
            aria-valuetext={shown === null ? undefined : `${shown}%`}
          />
          <span>{shown === null ? '' : `${shown}%`}</span>
          <span class="job-stage">{job.message ?? job.stage}</span>
        </div>
      )}
      {waiting_on_backend && <p class="job-note">{backend_pause_text()}</p>}
      {s === 'queued' && recording_state.value !== 'idle' && (
        <p class="job-note">Waits for the recording to end; it starts by itself afterwards.</p>
      )}
      {s === 'failed' && job.error && <p class="error">{job.error}</p>}
      {s === 'succeeded' && result && <p class="job-note">{result_text(result)}</p>}
      {s === 'succeeded' && result?.kind === 'retranscription' && result.folderCopyUnwritten && (
        <p class="warning">{result.folderCopyUnwritten}</p>
      )}
      {job.supersededBy && <p class="job-note">Retried as a new job.</p>}
      <div class="job-actions">
        {s === 'running' && (
          <button
            type="button"
            disabled={busy}
            onClick={() =>
              act(async () => {
                note_user_pause(job.id);
                await jobs_pause(job.id);
              })
            }
          >
            Pause
          </button>
        )}
        {(s === 'pausing' || s === 'paused') && (
          <button type="button" disabled={busy} onClick={() => act(() => jobs_resume(job.id))}>
            Resume
          </button>
        )}
        {['queued', 'running', 'pausing', 'paused', 'resuming'].includes(s) && (
          <button type="button" disabled={busy} onClick={() => act(() => jobs_cancel(job.id))}>
            Cancel
          </button>
        )}
        {(s === 'failed' || s === 'cancelled') && !job.supersededBy && (
          <button type="button" disabled={busy} onClick={() => void retry()}>
            Retry
          </button>
        )}
        {s === 'succeeded' && job.meetingId && <a href={route_hash({ place: 'meeting', id: job.meetingId })}>Open meeting</a>}
        {(s === 'succeeded' || s === 'failed' || s === 'cancelled') && (
          <button type="button" disabled={busy} onClick={() => act(async () => {
              await jobs_dismiss(job.id);
              await read_jobs();
            })}>
            Dismiss
          </button>
        )}
        {!['succeeded', 'failed', 'cancelled'].includes(s) && (
          <button type="button" class="danger" disabled={busy} onClick={() => set_confirm_remove(true)}>
            Force remove…
          </button>
        )}
      </div>
      {confirm_remove && (
        <Confirm
          title="Force remove"
          act="Remove the job"
          keep="Keep it"
          danger
          on_act={() =>
            act(async () => {
              set_confirm_remove(false);
              await jobs_force_remove(job.id);
            })
          }
          on_keep={() => set_confirm_remove(false)}
        >
          <p>Remove this job now? Its work is stopped at once and its record is gone; nothing is retried.</p>
        </Confirm>
      )}
      {refusal && (
        <p class="error" role="alert">
          {refusal}
        </p>
      )}
    </li>
  );
}
