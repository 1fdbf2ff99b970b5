import type { LiveSegment, MeetingDetails, TranscriptionStatus } from '../../bridge/commands';
import type { EventPayloads } from '../../bridge/events';
import type { RecordingPreferences } from '../../bridge/settings';

// The recording's answers and events as the backend sends them, every key present.
export const recording_started = (meetingId: string | null): EventPayloads['recording-started'] => ({
  meetingId,
  message: 'Recording started successfully',
  devices: ['Built-in Microphone', 'Speakers'],
  workers: 1,
  start_time: 1_766_037_600_000,
});

export const recording_stopped = (
  audio_save: EventPayloads['recording-stopped']['audio_save'],
): EventPayloads['recording-stopped'] => ({
  message: 'Recording stopped - frontend will save after all transcripts received',
  folder_path: null,
  meeting_name: null,
  snapshot_diarization: false,
  audio_save,
});

export const live_segment = (segment: Pick<LiveSegment, 'id' | 'text' | 'sequence_id'> & Partial<LiveSegment>): LiveSegment => ({
  audio_start_time: 0,
  audio_end_time: 1,
  duration: 1,
  display_time: '',
  wall_clock_rfc3339: '2026-12-18T10:00:00Z',
  confidence: 0.9,
  ...segment,
});

export const IDLE_TRANSCRIPTION: TranscriptionStatus = { chunks_in_queue: 0, is_processing: false, last_activity_ms: 0 };

export const meeting_row = (id: string, title: string): MeetingDetails => ({
  id,
  title,
  created_at: '2026-12-18T06:38:30+00:00',
  updated_at: '2026-12-18T06:38:30+00:00',
  transcripts: [],
});

// The stored recording options, every key present; no devices picked yet.
export const RECORDING_PREFERENCES: RecordingPreferences = {
  save_folder: '/home/u/rec',
  recordings_root: '/home/u/rec',
  auto_save: true,
  file_format: 'mp4',
  preferred_mic_device: null,
  preferred_system_device: null,
  system_audio_backend: null,
  audio_retention_days: null,
  retention_mode: 'audio_only',
  retention_ack: null,
};
