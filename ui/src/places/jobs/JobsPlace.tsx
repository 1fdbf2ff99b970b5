// The jobs place (#/jobs): the import of a file, and every background job the backend holds (imports,
// retranscriptions, speaker identification) with its progress and actions, newest first; and the parallel
// batch processor with the machine's resources.
import { useEffect, useState } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import { api_get_meetings, jobs_clear_completed, jobs_pause_all_pausable, jobs_resume_ids, type JobSnapshot } from '../../bridge/commands';
import { meetings_changed } from '../../app/recording';
import './jobs.css';
import { ImportPanel } from './ImportPanel';
import { JobRow } from './JobRow';
import { ParallelPanel } from './ParallelPanel';
import { is_terminal, jobs, jobs_read_error, note_user_pause, read_jobs } from './jobs';

function Toolbar() {
  const [refusal, set_refusal] = useState<string | null>(null);
  const list = jobs.value;
  const paused = list.filter((j) => j.state === 'paused' || j.state === 'pausing').map((j) => j.id);
  const act = async (doing: () => Promise<unknown>) => {
    set_refusal(null);
    try {
      await doing();
    } catch (error) {
      set_refusal(error_text(error));
    }
  };
  return (
    <div class="jobs-toolbar">
      <button
        type="button"
        disabled={!list.some((j) => j.state === 'running')}
        onClick={() =>
          act(async () => {
            (await jobs_pause_all_pausable()).forEach(note_user_pause);
          })
        }
      >
        Pause all
      </button>
      <button type="button" disabled={paused.length === 0} onClick={() => act(() => jobs_resume_ids(paused))}>
        Resume all
      </button>
      <button
        type="button"
        disabled={!list.some((j) => is_terminal(j.state))}
        onClick={() =>
          act(async () => {
            await jobs_clear_completed();
            await read_jobs();
          })
        }
      >
        Clear finished
      </button>
      {refusal && (
        <p class="error" role="alert">
          {refusal}
        </p>
      )}
    </div>
  );
}

// The titles of the meetings whose speakers are being found: such a job's own title names no meeting. Read while
// the list holds such a job, and again when the meetings change; a failed read leaves the rows without the title.
function useMeetingTitles(list: JobSnapshot[]): Map<string, string> {
  const [titles, set_titles] = useState(new Map<string, string>());
  const wanted = [...new Set(list.filter((j) => j.kind === 'diarization' && j.meetingId).map((j) => j.meetingId))].sort().join('\n');
  const changed = meetings_changed.value;
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    api_get_meetings().then(
      (meetings) => live && set_titles(new Map(meetings.map((m) => [m.id, m.title]))),
      (error) => console.error('api_get_meetings failed:', error),
    );
    return () => {
      live = false;
    };
  }, [wanted, changed]);
  return titles;
}

export function JobsPlace() {
  const list = jobs.value;
  const titles = useMeetingTitles(list);
  return (
    <section class="place jobs" aria-labelledby="place-title">
      <header class="place-header">
        <h1 id="place-title">Jobs</h1>
      </header>
      <ImportPanel />
      <section aria-labelledby="jobs-list-title">
        <h2 id="jobs-list-title">Background jobs</h2>
        <Toolbar />
        {jobs_read_error.value && (
          <p class="error" role="alert">
            {jobs_read_error.value}
          </p>
        )}
        {list.length === 0 ? (
          <p>No background jobs.</p>
        ) : (
          <ul class="job-list" aria-label="Background jobs">
            {list.map((job) => (
              <JobRow key={job.id} job={job} meeting_title={job.kind === 'diarization' && job.meetingId ? titles.get(job.meetingId) : undefined} />
            ))}
          </ul>
        )}
      </section>
      <ParallelPanel />
    </section>
  );
}
