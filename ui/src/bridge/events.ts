// The events the page hears from the backend, their names byte for byte and their payloads. `on` is the typed
// listener: `on(EVENTS.DATABASE_INITIALIZED, () => ...)`.
import { listen } from './channel';
import type { JobKind, JobResult, JobSnapshot, JobState } from './commands';

export const EVENTS = {
  FIRST_LAUNCH_DETECTED: 'first-launch-detected',
  DATABASE_INITIALIZED: 'database-initialized',
  MODEL_MIGRATION_ERROR: 'model-migration-error',
  QUIT_BLOCKED: 'quit-blocked-by-active-work',
  DEEPLINK_OPEN_MEETING: 'deeplink-open-meeting',
  DEEPLINK_RECORD_REQUEST: 'deeplink-record-request',
  TRAY_START_RECORDING: 'tray-start-recording',
  TRAY_STOP_RECORDING: 'tray-stop-recording',
  RECORDING_STARTED: 'recording-started',
  RECORDING_STOP_COMPLETE: 'recording-stop-complete',
  RECORDING_ERROR: 'recording-error',
  RECORDING_PAUSED: 'recording-paused',
  RECORDING_RESUMED: 'recording-resumed',
  RECORDING_STOPPED: 'recording-stopped',
  RECORDING_SHUTDOWN_PROGRESS: 'recording-shutdown-progress',
  RECORDING_TRANSCRIPT_INCOMPLETE: 'recording-transcript-incomplete',
  TRANSCRIPT_UPDATE: 'transcript-update',
  MIC_DEVICE_SWITCHED: 'mic-device-switched',
  MIC_SWAP_FAILED: 'mic-swap-failed',
  MEETING_CREATED: 'meeting-created',
  AUDIO_LEVELS: 'audio-levels',
  WHISPER_DOWNLOAD_PROGRESS: 'model-download-progress',
  WHISPER_DOWNLOAD_COMPLETE: 'model-download-complete',
  WHISPER_DOWNLOAD_ERROR: 'model-download-error',
  PARAKEET_DOWNLOAD_PROGRESS: 'parakeet-model-download-progress',
  PARAKEET_DOWNLOAD_COMPLETE: 'parakeet-model-download-complete',
  PARAKEET_DOWNLOAD_ERROR: 'parakeet-model-download-error',
  BUILTIN_DOWNLOAD_PROGRESS: 'builtin-ai-download-progress',
  BUILTIN_DOWNLOAD_ERROR: 'builtin-ai-download-error',
  DIARIZATION_DEGRADED: 'diarization-degraded',
  SUMMARY_PROGRESS: 'summary-progress',
  SUMMARY_COMPLETED: 'summary-completed',
  SUMMARY_FAILED: 'summary-failed',
  SUMMARY_UPDATED: 'summary-updated',
  MEETING_TITLE_UPDATED: 'meeting-title-updated',
  BUILTIN_SUMMARY_STARTED: 'builtin-summary-started',
  BUILTIN_SUMMARY_FINISHED: 'builtin-summary-finished',
  JOB_CREATED: 'job-created',
  JOB_PROGRESS: 'job-progress',
  JOB_PAUSED: 'job-paused',
  JOB_RESUMED: 'job-resumed',
  JOB_CANCELLING: 'job-cancelling',
  JOB_CANCELLED: 'job-cancelled',
  JOB_COMPLETED: 'job-completed',
  JOB_FAILED: 'job-failed',
  JOB_REMOVED: 'job-removed',
  IMPORT_WARNING: 'import-warning',
  DOUBLE_STORE: 'recordings-cleanup-double-store',
} as const;

// "no_speakers_found", "artifact_write_failed", "partial_embedding_loss" or "diarization_failed".
export interface DiarizationDegraded {
  meetingId: string;
  reason: string;
}
export interface SummaryProgress {
  meetingId: string;
  processId: string;
  current: number;
  total: number;
}
export interface SummaryEnded {
  meetingId: string;
  regenerationFailed?: boolean;
  failureReason?: string;
}

export interface AudioLevelUpdate {
  timestamp: number;
  levels: { device_name: string; device_type: string; rms_level: number; peak_level: number; is_active: boolean }[];
}

export interface ModelProgress {
  modelName: string;
  progress: number;
}
export interface ModelDone {
  modelName: string;
}
export interface ModelFailed {
  modelName: string;
  error: string;
}
export interface BuiltinProgress {
  model: string;
  progress: number;
  status: 'downloading' | 'completed' | 'cancelled';
  downloaded_mb?: number;
  total_mb?: number;
  speed_mbps?: number;
}
export interface BuiltinFailed {
  model: string;
  error: string;
}

// A stretch of live transcript; `speaker` is "mic" or "system" when the side is known.
export interface TranscriptUpdate {
  text: string;
  timestamp: string;
  source: string;
  sequence_id: number;
  chunk_start_time: number;
  is_partial: boolean;
  confidence: number;
  audio_start_time: number;
  audio_end_time: number;
  duration: number;
  speaker?: string;
}
export interface ShutdownProgress {
  stage: string;
  message: string;
  progress: number;
}
export interface RecordingStopped {
  message: string;
  folder_path: string | null;
  meeting_name: string | null;
  snapshot_diarization: boolean;
  audio_save: 'saved' | 'partial' | 'not_saved' | 'off';
}

export interface QuitBlocked {
  has_recording?: boolean;
  active_job_count?: number;
  has_transfer?: boolean;
  transfer_kind?: string | null;
}

// The job events carry the job's id; `job-created` carries its whole snapshot.
export interface JobProgressEvent {
  id: string;
  stage: string;
  progress: number | null;
  message: string | null;
}
export interface JobPausedEvent {
  id: string;
  kind: JobKind;
  state: JobState;
}
export interface JobKindEvent {
  id: string;
  kind: JobKind;
}
export interface JobCompletedEvent extends JobKindEvent {
  result: JobResult;
}
export interface JobFailedEvent extends JobKindEvent {
  error: string;
}
export interface ImportWarning {
  warning: string;
  details: string | null;
}

export interface EventPayloads {
  'first-launch-detected': unknown;
  'database-initialized': null;
  'model-migration-error': unknown;
  'quit-blocked-by-active-work': QuitBlocked;
  'deeplink-open-meeting': string;
  'deeplink-record-request': 'start' | 'stop';
  'tray-start-recording': boolean | number;
  'tray-stop-recording': unknown;
  'recording-started': unknown;
  'recording-stop-complete': unknown;
  'recording-error': unknown;
  'recording-stopped': RecordingStopped;
  'recording-shutdown-progress': ShutdownProgress;
  'recording-transcript-incomplete': { meetingId: string | null; incompleteChunks: number };
  'transcript-update': TranscriptUpdate;
  'mic-device-switched': { device_name: string };
  'mic-swap-failed': { error: string; device_name: string };
  'meeting-created': unknown;
  'audio-levels': AudioLevelUpdate;
  'model-download-progress': ModelProgress;
  'model-download-complete': ModelDone;
  'model-download-error': ModelFailed;
  'parakeet-model-download-progress': ModelProgress;
  'parakeet-model-download-complete': ModelDone;
  'parakeet-model-download-error': ModelFailed;
  'builtin-ai-download-progress': BuiltinProgress;
  'builtin-ai-download-error': BuiltinFailed;
  'diarization-degraded': DiarizationDegraded;
  'summary-progress': SummaryProgress;
  'summary-completed': SummaryEnded;
  'summary-failed': SummaryEnded;
  'summary-updated': { meetingId: string };
  'meeting-title-updated': { meetingId: string; title: string };
  'builtin-summary-started': unknown;
  'builtin-summary-finished': unknown;
  'job-created': JobSnapshot;
  'job-progress': JobProgressEvent;
  'job-paused': JobPausedEvent;
  'job-resumed': JobKindEvent;
  'job-cancelling': JobKindEvent;
  'job-cancelled': JobKindEvent;
  'job-completed': JobCompletedEvent;
  'job-failed': JobFailedEvent;
  'job-removed': { id: string };
  'import-warning': ImportWarning;
  'recordings-cleanup-double-store': { path: string };
  [event: string]: unknown;
}

export function on<E extends keyof EventPayloads & string>(
  event: E,
  callback: (payload: EventPayloads[E]) => void,
): () => void {
  return listen<EventPayloads[E]>(event, callback);
}
