// The events the page hears from the backend, their names byte for byte and their payloads. `on` is the typed
// listener: `on(EVENTS.DATABASE_INITIALIZED, () => ...)`. The payloads are typed from the JSON Schemas of
// `schemas/events` (generated into `generated/bridge.d.ts`): `EventPayloads` has one entry per event the page
// hears, and `on` takes no other name.
import { listen } from './channel';
import type * as Backend from './generated/bridge';
import type { EventPayloads } from './generated/bridge';

export type { EventPayloads };

export const EVENTS = {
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
  AUDIO_SERVER_STATE: 'audio-server-state',
  RECORDING_NOTICE: 'recording-notice',
  RECORDING_NOTICE_RETRACT: 'recording-notice-retract',
  RECORDING_SAVED: 'recording-saved',
  TRANSCRIPTION_ERROR: 'transcription-error',
  CHUNK_LOSS: 'transcript-chunk-loss-detected',
  TRANSCRIPTION_WARNING: 'transcription-warning',
  TRANSCRIPTION_TIMEOUT: 'transcription-timeout-error',
  MODEL_FALLBACK: 'model-fallback',
  SPEAKER_ID_DEGRADED: 'speaker-id-degraded',
  RECORDING_TRACK_STATUS: 'recording-track-status',
  RECORDING_STOP_FAILED: 'recording-stop-failed',
  PILL_SHOWN: 'pill-shown',
  PILL_HOVER: 'pill-hover',
  PILL_BUTTON_HOVER: 'pill-button-hover',
  TRANSFER_PROGRESS: 'recordings-transfer-progress',
  OLLAMA_DOWNLOAD_PROGRESS: 'ollama-model-download-progress',
  OLLAMA_DOWNLOAD_COMPLETE: 'ollama-model-download-complete',
  OLLAMA_DOWNLOAD_ERROR: 'ollama-model-download-error',
  INTEGRATIONS_API_STATE: 'integrations-api-state',
  INTEGRATIONS_DOORS_CHANGED: 'integrations-doors-changed',
  INTEGRATIONS_CONSUMERS_CHANGED: 'integrations-consumers-changed',
  INTEGRATIONS_PAIRING_WINDOW: 'integrations-pairing-window',
  INTEGRATIONS_EGRESS_APPROVAL_REQUEST: 'integrations-egress-approval-request',
  PAIRING_REQUEST: 'pairing-request',
} as const satisfies Record<string, EventName>;

export type EventName = keyof EventPayloads & string;



export type DiarizationDegraded = Backend.DiarizationDegraded;
export type SummaryProgress = Backend.SummaryProgress;
export type AudioLevelUpdate = Backend.AudioLevelUpdate;
export type TranscriptUpdate = Backend.TranscriptUpdate;
export type ShutdownProgress = Backend.ShutdownProgress;
export type RecordingStopped = Backend.RecordingStopped;
export type QuitBlocked = Backend.QuitBlocked;
export type RecordingNotice = Backend.RecordingNotice;

export const on: <E extends EventName>(event: E, callback: (payload: EventPayloads[E]) => void) => () => void = listen;
