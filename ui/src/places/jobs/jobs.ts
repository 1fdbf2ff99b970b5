// The page's copy of the backend's job list: read once with `jobs_list`, then kept live from the job events, so the
// jobs place and the frame's indicator show the same jobs. The backend owns every state change; this copy only
// applies what the events report, and reads the list again when an event names a job it does not know.
import { computed, signal } from '@preact/signals';
import { error_text } from '../../bridge/channel';
import { jobs_list, TERMINAL_JOB_STATES, type JobResult, type JobSnapshot, type JobState } from '../../bridge/commands';
import { EVENTS, on } from '../../bridge/events';
import { meetings_changed } from '../../app/recording';
import { show_notice } from '../../app/notices';

export const jobs = signal<JobSnapshot[]>([]);
export const jobs_read_error = signal<string | null>(null);
// The outcomes of the jobs that succeeded while the page listened (the list itself does not carry them).
export const job_results = signal<ReadonlyMap<string, JobResult>>(new Map());

// Jobs this page paused itself; any other pause came from the backend (a recording or a built-in summary), which
// resumes the job by itself.
export const paused_by_user = signal<ReadonlySet<string>>(new Set());

export const is_terminal = (state: JobState) => TERMINAL_JOB_STATES.includes(state);

export const live_jobs = computed(() => jobs.value.filter((j) => !is_terminal(j.state)));

// Newest first, equal times by id, as the backend lists them.
function ordered(list: JobSnapshot[]): JobSnapshot[] {
  return [...list].sort((a, b) =>
    a.createdAt === b.createdAt ? (a.id < b.id ? -1 : 1) : a.createdAt < b.createdAt ? 1 : -1,
  );
}

// Takes a fresh list; an import that has just been given its meeting makes the meetings list read itself again.
function replace_all(list: JobSnapshot[]): void {
  const before = new Map(jobs.value.map((j) => [j.id, j]));
  const gained = list.some((j) => j.kind === 'import' && j.meetingId && !before.get(j.id)?.meetingId);
  jobs.value = ordered(list);
  if (gained) meetings_changed.value += 1;
}

let reading: Promise<void> | null = null;
let read_again = false;

// Reads the list; a call while a read is under way is answered by one more read after it, since the read under
// way may have started before the change that the caller wants to see.
export function read_jobs(): Promise<void> {
  if (reading) {
    read_again = true;
    return reading;
  }
  reading = (async () => {
    do {
      read_again = false;
      try {
        replace_all(await jobs_list());
        jobs_read_error.value = null;
      } catch (error) {
        jobs_read_error.value = `The jobs could not be read: ${error_text(error)}`;
      }
    } while (read_again);
    reading = null;
  })();
  return reading;
}

// A read under way may have started before a change the events made and would put the older list back: one more
// read after it sees the change.
function note_change(): void {
  if (reading) read_again = true;
}

// Applies `change` to the job with this id; an unknown id means the copy is behind, so the list is read again.
function update(id: string, change: (job: JobSnapshot) => Partial<JobSnapshot> | null): void {
  const job = jobs.value.find((j) => j.id === id);
  if (!job) {
    void read_jobs();
    return;
  }
  const changed = change(job);
  if (changed) {
    jobs.value = jobs.value.map((j) => (j.id === id ? { ...j, ...changed } : j));
    note_change();
  }
}

function forget_user_pause(id: string): void {
  if (!paused_by_user.value.has(id)) return;
  const next = new Set(paused_by_user.value);
  next.delete(id);
  paused_by_user.value = next;
}

export function note_user_pause(id: string): void {
  paused_by_user.value = new Set([...paused_by_user.value, id]);
}

// The import stores its meeting id in the job once the meeting's row is written, without an event of its own:
// its progress after the save says so, and the list is read again to learn the id.
const AFTER_IMPORT_SAVE = new Set(['saving', 'diarizing', 'complete']);
function import_may_have_its_meeting(job: JobSnapshot, stage: string, message: string | null): boolean {
  return job.kind === 'import' && !job.meetingId && AFTER_IMPORT_SAVE.has(stage) && message !== job.message;
}

export function follow_job_events(): () => void {
  const stops = [
    on(EVENTS.JOB_CREATED, (snapshot) => {
      if (!snapshot?.id) return;
      jobs.value = ordered([...jobs.value.filter((j) => j.id !== snapshot.id), snapshot]);
      note_change();
    }),
    on(EVENTS.JOB_PROGRESS, (p) => {
      if (!p?.id) return;
      let ask_again = false;
      update(p.id, (job) => {
        // A progress flushed after the end leaves the record as the end made it.
        if (is_terminal(job.state)) return null;
        ask_again = import_may_have_its_meeting(job, p.stage, p.message);
        const state: JobState = p.stage === 'starting' && job.state === 'queued' ? 'running' : job.state;
        return { state, stage: p.stage, progress: p.progress, message: p.message ?? job.message };
      });
      if (ask_again) void read_jobs();
    }),
    on(EVENTS.JOB_PAUSED, (p) => {
      if (p?.id) update(p.id, (job) => (is_terminal(job.state) ? null : { state: p.state }));
    }),
    on(EVENTS.JOB_RESUMED, (p) => {
      if (!p?.id) return;
      forget_user_pause(p.id);
      update(p.id, (job) => (is_terminal(job.state) ? null : { state: 'running' }));
    }),
    on(EVENTS.JOB_CANCELLING, (p) => {
      if (p?.id) update(p.id, (job) => (is_terminal(job.state) ? null : { state: 'cancelling' }));
    }),
    on(EVENTS.JOB_CANCELLED, (p) => {
      if (!p?.id) return;
      forget_user_pause(p.id);
      update(p.id, () => ({ state: 'cancelled' }));
    }),
    on(EVENTS.JOB_COMPLETED, (p) => {
      if (!p?.id) return;
      forget_user_pause(p.id);
      update(p.id, () => ({
        state: 'succeeded',
        stage: 'done',
        progress: 100,
        meetingId: p.result?.meetingId ?? null,
      }));
      if (p.result) job_results.value = new Map([...job_results.value, [p.id, p.result]]);
      // A finished import is a new meeting; a retranscription or speaker run changes one.
      meetings_changed.value += 1;
    }),
    on(EVENTS.JOB_FAILED, (p) => {
      if (!p?.id) return;
      forget_user_pause(p.id);
      update(p.id, () => ({ state: 'failed', error: p.error }));
    }),
    on(EVENTS.JOB_REMOVED, (p) => {
      if (!p?.id) return;
      forget_user_pause(p.id);
      jobs.value = jobs.value.filter((j) => j.id !== p.id);
      note_change();
    }),
    on(EVENTS.IMPORT_WARNING, (w) => {
      if (w?.warning) show_notice('warning', w.details ? `${w.warning}. ${w.details}` : w.warning);
    }),
  ];
  return () => stops.forEach((stop) => stop());
}
