// The frame's small sign of background work: the number of jobs that have not ended, beside the jobs place's link.
import './jobs.css';
import { live_jobs } from './jobs';

export function JobsIndicator() {
  const live = live_jobs.value;
  if (live.length === 0) return null;
  const waiting = live.every((j) => j.state === 'paused' || j.state === 'pausing');
  const label = `${live.length} background job${live.length === 1 ? '' : 's'}${waiting ? ', paused' : ''}`;
  return (
    <span class={`jobs-indicator${waiting ? ' paused' : ''}`} role="status" aria-label={label} title={label}>
      {live.length}
    </span>
  );
}
