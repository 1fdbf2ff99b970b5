// One function per command the page calls, with its arguments and its answer as the backend gives them. The
// argument keys are the command's own (camelCase unless the command says otherwise); an error answer rejects
// with a `CommandError` that carries the backend's text.
import { invoke } from './channel';

// ---- first launch and the database

export interface DatabaseCheckResult {
  exists: boolean;
  size: number;
}

export interface ModelsCheckResult {
  [key: string]: unknown;
}

export const check_first_launch = () => invoke<boolean>('check_first_launch');
export const initialize_fresh_database = () => invoke<null>('initialize_fresh_database');
export const get_database_directory = () => invoke<string>('get_database_directory');
export const select_legacy_database_path = () => invoke<string | null>('select_legacy_database_path');
export const detect_legacy_database = (selectedPath: string) =>
  invoke<string | null>('detect_legacy_database', { selectedPath });
export const check_homebrew_database = (path: string) =>
  invoke<DatabaseCheckResult | null>('check_homebrew_database', { path });
export const check_halvy_edition_database = () => invoke<DatabaseCheckResult | null>('check_halvy_edition_database');
export const check_halvy_edition_models = () => invoke<ModelsCheckResult | null>('check_halvy_edition_models');
export const get_halvy_edition_database_path = () => invoke<string | null>('get_halvy_edition_database_path');

// ---- onboarding

export const ONBOARDING_STEPS = [
  'welcome',
  'permissions',
  'llm_choice',
  'ollama_setup',
  'model_download',
  'completion',
  'zyle_features',
  'all_set',
] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];
export type CompletedSteps = Record<OnboardingStep, boolean>;

export type PermissionState = string; // "not_determined", "granted", "denied", ...
export interface PermissionsRecord {
  microphone: PermissionState;
  systemAudio: PermissionState;
  screenRecording: PermissionState;
}

export interface StepData {
  llm_choice: string | null;
  ollama_installed: boolean;
  permissions: PermissionsRecord | unknown;
}

export interface OnboardingStatus {
  version: string;
  completed: boolean;
  current_step: number; // 1-based, in the order of ONBOARDING_STEPS
  completed_steps: CompletedSteps;
  step_data: StepData;
  last_updated: string;
}

export const get_onboarding_status = () => invoke<OnboardingStatus | null>('get_onboarding_status');
export const save_onboarding_status = (status: OnboardingStatus) =>
  invoke<null>('save_onboarding_status_cmd', { status: status as unknown as Record<string, unknown> });
export const complete_onboarding = () => invoke<null>('complete_onboarding');
export const update_tray_for_onboarding = () => invoke<null>('update_tray_for_onboarding');

// ---- meetings and recording

export interface Meeting {
  id: string;
  title: string;
  created_at: string;
  duration_seconds?: number;
  status?: string;
  interrupted_dismissed_at?: string;
}

export const api_get_meetings = () => invoke<Meeting[]>('api_get_meetings');

export interface StartRecordingArgs {
  micDeviceName?: string | null;
  systemDeviceName?: string | null;
  meetingName?: string | null;
  detectionGeneration?: number | null;
  intentAtMs?: number | null;
  origin?: 'sidebar' | 'tray' | 'detection' | 'deep_link' | null;
}

export const start_recording_with_devices_and_meeting = (args: StartRecordingArgs) =>
  invoke<null>('start_recording_with_devices_and_meeting', args as Record<string, unknown>);
export const is_recording = () => invoke<boolean>('is_recording');
// `save_path`: the stop creates the parent folder of this path when it is missing; the recording itself goes
// to the meeting folder whatever it says.
export const stop_recording = (save_path: string) => invoke<StopAnswer>('stop_recording', { args: { save_path } });
export type StopAnswer =
  | { outcome: 'stopped' }
  | { outcome: 'no_op'; reason: 'already_stopping' | 'not_recording' | 'start_in_progress' };

// The running recording, as the recording place and the pill read it back after a (re)load. Durations in seconds.
export interface RecordingStateAnswer {
  is_recording: boolean;
  is_stopping: boolean;
  is_paused: boolean;
  is_active: boolean;
  recording_duration: number | null;
  active_duration: number | null;
  total_pause_duration: number;
  current_pause_duration: number | null;
}
export const get_recording_state = () => invoke<RecordingStateAnswer>('get_recording_state');
export const get_recording_meeting_id = () => invoke<string | null>('get_recording_meeting_id');
export const get_recording_meeting_name = () => invoke<string | null>('get_recording_meeting_name');
export const set_recording_meeting_name = (meetingName: string) =>
  invoke<null>('set_recording_meeting_name', { meetingName });
export const pause_recording = () => invoke<null>('pause_recording');
export const resume_recording = () => invoke<null>('resume_recording');
export interface TranscriptionStatus {
  chunks_in_queue: number;
  is_processing: boolean;
  last_activity_ms: number;
}
export const get_transcription_status = () => invoke<TranscriptionStatus>('get_transcription_status');
// One live segment so far; `speaker` is the side it was heard on ("mic" or "system") when known.
export interface LiveSegment {
  id: string;
  text: string;
  audio_start_time: number;
  audio_end_time: number;
  duration: number;
  display_time: string;
  sequence_id: number;
  speaker?: string;
}
export const get_transcript_history = () => invoke<LiveSegment[]>('get_transcript_history');
export const list_system_audio_devices = () => invoke<string[]>('list_system_audio_devices_command');
export interface AudioOutputInfo {
  device_name: string;
  is_bluetooth: boolean;
  sample_rate: number | null;
  device_type: string;
}
export const get_active_audio_output = () => invoke<AudioOutputInfo>('get_active_audio_output');
export const get_pill_enabled = () => invoke<boolean>('get_pill_enabled');
export const show_recording_overlay = () => invoke<null>('show_recording_overlay');
export const hide_recording_overlay = () => invoke<null>('hide_recording_overlay');

// ---- the application

export const force_quit_app = () => invoke<null>('force_quit_app');
export const deeplink_drain_launch_links = () => invoke<null>('deeplink_drain_launch_links', { channel: 'app' });

export const import_and_initialize_database = (legacyDbPath: string) =>
  invoke<null>('import_and_initialize_database', { legacyDbPath });

export interface HalvyMeetingsImportSummary {
  imported: number;
  skipped_existing: number;
  files_copied: number;
}
export const import_halvy_edition_meetings = () => invoke<HalvyMeetingsImportSummary>('import_halvy_edition_meetings');

// ---- permissions and the level test

export type SystemAudioPermission = 'granted' | 'denied' | 'unknown';
export const trigger_microphone_permission = () => invoke<null>('trigger_microphone_permission');
export const check_system_audio_permissions = () => invoke<boolean>('check_system_audio_permissions_command');
export const get_system_audio_permission = () => invoke<SystemAudioPermission>('get_system_audio_permission');
export const trigger_system_audio_permission = () => invoke<null>('trigger_system_audio_permission_command');
// Answers true without any check on this system.
export const check_screen_recording_permission = () => invoke<boolean>('check_screen_recording_permission_command');
// Opens the desktop's sound settings, where the output that is recorded is chosen.
export const request_screen_recording_permission = () => invoke<null>('request_screen_recording_permission_command');

export interface AudioDevice {
  name: string;
  device_type: 'Input' | 'Output';
}
export const get_audio_devices = () => invoke<AudioDevice[]>('get_audio_devices');
export const start_audio_level_monitoring = (deviceNames: string[]) =>
  invoke<null>('start_audio_level_monitoring', { deviceNames });
export const stop_audio_level_monitoring = () => invoke<null>('stop_audio_level_monitoring');
export const is_audio_level_monitoring = () => invoke<boolean>('is_audio_level_monitoring');

// The preference is kept in memory by the backend: every launch starts with "auto".
export const get_language_preference = () => invoke<string>('get_language_preference');
export const set_language_preference = (language: string) => invoke<null>('set_language_preference', { language });

// ---- speech models

// The status of a Whisper or Parakeet model as the engines write it.
export type EngineModelStatus =
  | 'Available'
  | 'Missing'
  | { Downloading: { progress: number } }
  | { Error: string }
  | { Corrupted: { file_size: number; expected_min_size: number } };

export interface WhisperModelInfo {
  name: string;
  path: string;
  size_mb: number;
  accuracy: string;
  speed: string;
  status: EngineModelStatus;
  description: string;
  is_custom: boolean;
  source_url: string | null;
}

export interface ParakeetModelInfo {
  name: string;
  path: string;
  size_mb: number;
  quantization: string;
  speed: string;
  status: EngineModelStatus;
  description: string;
}

export const whisper_get_available_models = () => invoke<WhisperModelInfo[]>('whisper_get_available_models');
export const whisper_has_available_models = () => invoke<boolean>('whisper_has_available_models');
export const whisper_download_model = (modelName: string) => invoke<null>('whisper_download_model', { modelName });
export const whisper_cancel_download = (modelName: string) => invoke<null>('whisper_cancel_download', { modelName });
export const whisper_validate_model_ready = () => invoke<string>('whisper_validate_model_ready');

export const parakeet_get_available_models = () => invoke<ParakeetModelInfo[]>('parakeet_get_available_models');
export const parakeet_has_available_models = () => invoke<boolean>('parakeet_has_available_models');
export const parakeet_download_model = (modelName: string) => invoke<null>('parakeet_download_model', { modelName });
export const parakeet_cancel_download = (modelName: string) => invoke<null>('parakeet_cancel_download', { modelName });
export const parakeet_retry_download = (modelName: string) => invoke<null>('parakeet_retry_download', { modelName });
export const parakeet_validate_model_ready = () => invoke<string>('parakeet_validate_model_ready');

export interface TranscriptConfigSave {
  provider: string;
  model: string;
  apiKey?: string;
  baseUrl?: string;
}
export const api_save_transcript_config = (config: TranscriptConfigSave) =>
  invoke<{ status: string; message: string }>('api_save_transcript_config', config as unknown as Record<string, unknown>);

// ---- summary models

export type BuiltinModelStatus =
  | { type: 'not_downloaded' }
  | { type: 'downloading'; progress: number }
  | { type: 'available' }
  | { type: 'corrupted'; file_size: number; expected_min_size: number }
  | { type: 'error'; [key: string]: unknown };

export interface BuiltinModelInfo {
  name: string;
  display_name: string;
  status: BuiltinModelStatus;
  path: string;
  size_mb: number;
  context_size: number;
  description: string;
  provider_name: string;
  gguf_file: string;
}

export const builtin_ai_get_recommended_model = () => invoke<string>('builtin_ai_get_recommended_model');
export const builtin_ai_get_model_info = (modelName: string) =>
  invoke<BuiltinModelInfo | null>('builtin_ai_get_model_info', { modelName });
export const builtin_ai_download_model = (modelName: string) => invoke<null>('builtin_ai_download_model', { modelName });
export const builtin_ai_cancel_download = (modelName: string) => invoke<null>('builtin_ai_cancel_download', { modelName });

export interface OllamaModel {
  name: string;
  id: string;
  size: string;
  modified: string;
}
// Without an endpoint the default local server is asked.
export const get_ollama_models = () => invoke<OllamaModel[]>('get_ollama_models');

// ---- feature discovery

export const FEATURE_KEYS = ['pill', 'auto_record_start', 'auto_record_end', 'recordings_location'] as const;
export type FeatureKey = (typeof FEATURE_KEYS)[number];
export interface FeatureDiscoveryState {
  pillConfigured: boolean;
  autoStartConfigured: boolean;
  autoStopConfigured: boolean;
  recordingsLocationConfigured: boolean;
  whatsNewSeenVersion: string;
  whatsNewDismissedVersion: string;
}
export const get_feature_discovery_state = () => invoke<FeatureDiscoveryState>('get_feature_discovery_state');
export const mark_feature_chosen = (feature: FeatureKey) => invoke<null>('mark_feature_chosen', { feature });
