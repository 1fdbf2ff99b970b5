// The end of a job that changes a meeting's rows (an import, a retranscription, a speaker detection): a completed
// job names its meeting in its result (handed on); a failed or cancelled one is found in the app's job list.
import type { JobResult } from '../../bridge/commands';
import { EVENTS, on } from '../../bridge/events';
import { jobs } from '../jobs/jobs';

export function on_meeting_job_ended(meeting_id: string, ended: (result?: JobResult) => void): () => void {
  const listed = (id: string) => {
    if (jobs.value.find((j) => j.id === id)?.meetingId === meeting_id) ended();
  };
  const offs = [
    on(EVENTS.JOB_COMPLETED, (p) => {
      if (p?.result?.meetingId === meeting_id) ended(p.result);
      else if (p && !p.result) listed(p.id);
    }),
    on(EVENTS.JOB_FAILED, (p) => p && listed(p.id)),
    on(EVENTS.JOB_CANCELLED, (p) => p && listed(p.id)),
  ];
  return () => offs.forEach((off) => off());
}
