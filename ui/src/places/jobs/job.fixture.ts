import type { JobSnapshot, JobState } from '../../bridge/commands';

// A snapshot as jobs_list and job-created carry it, every key present.
export function snapshot(id: string, state: JobState, more: Partial<JobSnapshot> = {}): JobSnapshot {
  return {
    id,
    kind: 'import',
    state,
    resourceClass: 'local-whisper',
    displayTitle: `Job ${id}`,
    provider: 'localWhisper',
    model: null,
    meetingId: null,
    stage: 'queued',
    progress: 0,
    message: null,
    error: null,
    createdAt: `2026-12-18T10:00:0${id.length % 10}Z`,
    startedAt: null,
    finishedAt: null,
    retryManifest: { kind: 'import', sourcePath: '/a.wav', title: 't', language: null, model: null, provider: null },
    supersededBy: null,
    isRetryable: true,
    origin: 'desktop',
    requestedSpeakerCount: null,
    ...more,
  };
}
