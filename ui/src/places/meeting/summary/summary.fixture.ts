import type { SummaryRecord } from '../../../bridge/commands';

// An `api_get_summary` answer, every key present: none yet unless `extra` says otherwise.
export const summary_record = (extra: Partial<SummaryRecord> = {}): SummaryRecord => ({
  status: 'idle',
  meetingName: 'Weekly sync',
  meeting_id: 'm1',
  start: null,
  end: null,
  data: null,
  error: null,
  regenerationFailed: false,
  ...extra,
});
