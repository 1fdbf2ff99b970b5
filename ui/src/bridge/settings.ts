// The settings' commands: one function per command a settings section calls, with its arguments as the backend
// reads them and its answer as it gives it. A stored record is read with its schema's keys and saved back whole
// as `Json`, the keys the form edited; an error answer rejects with a `CommandError`.
import { folder_opened, invoke } from './channel';
import { ask } from './commands';
import type * as Backend from './generated/bridge';
import { EVENTS, type EventPayloads } from './events';
import { usage_args } from './usage_events';

export type Json = Record<string, unknown>;
type Nothing = null;

// ---- General: the recordings folder, transfers, retention, the database

export type RecordingPreferences = Backend.RecordingPreferences;
export const get_recording_preferences = () => ask('get_recording_preferences');
// The recordings root and the retention keys are kept as stored whatever this carries.
export const set_recording_preferences = (preferences: Json) =>
  invoke<Nothing>('set_recording_preferences', { preferences });
export const select_recording_folder = () => ask('select_recording_folder');
export const get_default_recordings_folder_path = () => ask('get_default_recordings_folder_path');
export const open_recordings_folder = () => folder_opened(invoke<Nothing>('open_recordings_folder'));
export const open_database_folder = () => folder_opened(invoke<Nothing>('open_database_folder'));

export type RecordingsLocationInfo = Backend.RecordingsLocationInfo;
export const get_recordings_location_info = () => ask('get_recordings_location_info');

export type TransferMode = 'move' | 'copy' | 'backup';
export type TransferDone = Backend.TransferDone;
// A destination that already holds recordings is refused with "DESTINATION_EXISTS:<path>" unless `overwrite`.
export const transfer_recordings = (mode: TransferMode, destination: string, overwrite = false) =>
  ask('transfer_recordings', { mode, destination, overwrite });
export type TransferProgress = EventPayloads['recordings-transfer-progress'];

export type RetentionMode = 'audio_only' | 'whole_meeting';
export type RetentionConfig = Backend.RetentionConfig;
export const get_retention_config = () => ask('get_retention_config');
export const set_retention_config = (days: number | null, mode: RetentionMode) =>
  ask('set_retention_config', { days, mode });
export type RetentionPreview = Backend.RetentionPreview;
export const compute_retention_preview = () => ask('compute_retention_preview_command');
export type RetentionSweepCounts = Backend.RetentionSweepCounts;
export const confirm_retention_sweep = (confirm: boolean, settingKey: string) =>
  ask('confirm_retention_sweep', { confirm, settingKey });

// ---- Transcription

export type TranscriptConfig = Backend.TranscriptConfig;
export const api_get_transcript_config = () => ask('api_get_transcript_config');
// "" when no key is stored.
export const api_get_transcript_api_key = (provider: string) => ask('api_get_transcript_api_key', { provider });
export type ProviderPreset = Backend.ProviderPreset;
export const get_provider_presets = () => ask('get_provider_presets');

// The custom endpoint's commands answer an envelope; a failure is inside it, not an error answer.
export type CustomOpenAIConfig = Backend.CustomOpenAIConfig;
export type ConnectionTest = Backend.CustomOpenAIConnectionTest;
export const api_get_custom_openai_config = () => ask('api_get_custom_openai_config');
export const api_save_custom_openai_config = (request: CustomOpenAIConfig) =>
  ask('api_save_custom_openai_config', { request });
export const api_test_custom_openai_connection = (request: { endpoint: string; apiKey: string; model: string }) =>
  ask('api_test_custom_openai_connection', { request });

export const whisper_get_models_directory = () => ask('whisper_get_models_directory');
export const open_models_folder = () => folder_opened(invoke<Nothing>('open_models_folder'));
export const whisper_delete_corrupted_model = (modelName: string) =>
  invoke<Nothing>('whisper_delete_corrupted_model', { modelName });

// The records of custom words, the initial prompt and voice activity, shown and saved back whole.
export const get_custom_words_config = () => ask('get_custom_words_config');
export const save_custom_words_config = (config: Json) => invoke<unknown>('save_custom_words_config', { config });
export const get_initial_prompt_config = () => ask('get_initial_prompt_config');
export const save_initial_prompt_config = (config: Json) => invoke<unknown>('save_initial_prompt_config', { config });
export const get_vad_config = () => ask('get_vad_config');
export const save_vad_config = (config: Json) => invoke<unknown>('save_vad_config', { config });

// ---- Speakers

export const get_speaker_diarization_config = () => ask('get_speaker_diarization_config');
export const get_speaker_diarization_effective_config = () => ask('get_speaker_diarization_effective_config');
export const save_speaker_diarization_config = (config: Json) =>
  invoke<unknown>('save_speaker_diarization_config', { config });
export const get_speaker_identification_config = () => ask('get_speaker_identification_config');
export const save_speaker_identification_config = (config: Json) =>
  invoke<unknown>('save_speaker_identification_config', { config });

// ---- Notifications

export const get_notification_settings = () => ask('get_notification_settings');
export const set_notification_settings = (settings: Json) => invoke<Nothing>('set_notification_settings', { settings });
export const set_notification_consent = (consent: boolean) => invoke<Nothing>('set_notification_consent', { consent });
export const request_notification_permission = () => ask('request_notification_permission');
export const get_system_dnd_status = () => ask('get_system_dnd_status');
export const is_dnd_active = () => ask('is_dnd_active');
export const set_manual_dnd = (enabled: boolean) => invoke<Nothing>('set_manual_dnd', { enabled });
export const show_test_notification = () => invoke<Nothing>('show_test_notification');
export const get_notification_stats = () => ask('get_notification_stats');
export const clear_notifications = () => invoke<Nothing>('clear_notifications');
// The kinds the page raises itself; the backend shows one only when the kind's switch of Settings > Notifications,
// the consent and do-not-disturb let it.
export type PageNotificationKind = 'RecordingPaused' | 'RecordingResumed' | 'TranscriptionComplete';
export const show_notification = (kind: PageNotificationKind, body: string) =>
  invoke<Nothing>('show_notification', {
    notification: { title: 'Corvane', body, notification_type: kind, priority: 'Normal', timeout: 'Default', sound: true },
  });

// ---- Meeting detection

export const get_meeting_detection_config = () => ask('get_meeting_detection_config');
export const save_meeting_detection_config = (config: Json) =>
  invoke<unknown>('save_meeting_detection_config', { config });
export const start_meeting_detection = () => invoke<unknown>('start_meeting_detection');
export const stop_meeting_detection = () => invoke<unknown>('stop_meeting_detection');
export const get_meeting_detection_health = () => ask('get_meeting_detection_health');
export const is_meeting_detection_active = () => ask('is_meeting_detection_active');
export const test_meeting_detection = () => invoke<unknown>('test_meeting_detection');
export const check_mic_usage_now = () => invoke<unknown>('check_mic_usage_now');

// ---- Shortcut and pill

export const get_global_shortcut_config = () => ask('get_global_shortcut_config');
export const save_global_shortcut_config = (config: Json) => invoke<unknown>('save_global_shortcut_config', { config });
export const get_default_shortcut = () => ask('get_default_shortcut');
// Without a text the saved (or default) shortcut is registered.
export const register_global_shortcut = (shortcutString?: string) =>
  invoke<Nothing>('register_global_shortcut', shortcutString === undefined ? {} : { shortcutString });
export const unregister_global_shortcut = () => invoke<Nothing>('unregister_global_shortcut');
export const is_shortcut_registered = () => ask('is_shortcut_registered');
export const set_pill_enabled = (enabled: boolean) => invoke<unknown>('set_pill_enabled', { enabled });
export type PillCaptureStatus = Backend.PillCaptureStatus;
export const get_pill_capture_status = () => ask('get_pill_capture_status');

// ---- Privacy

export const is_analytics_enabled = () => ask('is_analytics_enabled');
export const init_analytics = () => invoke<Nothing>('init_analytics');
export const disable_analytics = () => invoke<Nothing>('disable_analytics');
// The user every later event is sent under; the backend forgets it at each `init_analytics`.
export const identify_user = (userId: string) => invoke<Nothing>('identify_user', { userId });
// The page's usage events (app/usage.ts and the consent send them). Each goes out with what `PAGE_USAGE_EVENTS`
// lists for it and nothing else; all are dropped by the backend without consent and a named user. The two that
// answer a boolean say whether the event reached the service.
export const track_analytics_transparency_viewed = () =>
  invoke<unknown>('track_analytics_transparency_viewed', usage_args('track_analytics_transparency_viewed', {}));
export const track_analytics_enabled = () => invoke<unknown>('track_analytics_enabled', usage_args('track_analytics_enabled', {}));
export const track_analytics_disabled = () => invoke<unknown>('track_analytics_disabled', usage_args('track_analytics_disabled', {}));
export const track_feature_used = (featureName: string) =>
  invoke<Nothing>('track_feature_used', usage_args('track_feature_used', { featureName }));
export const track_settings_changed = (settingType: string, newValue: string) =>
  invoke<Nothing>('track_settings_changed', usage_args('track_settings_changed', { settingType, newValue }));
export const track_model_changed = (oldProvider: string, oldModel: string, newProvider: string, newModel: string) =>
  invoke<Nothing>('track_model_changed', usage_args('track_model_changed', { oldProvider, oldModel, newProvider, newModel }));
export const track_summary_generation_started = (modelProvider: string, modelName: string, transcriptLength: number) =>
  invoke<Nothing>(
    'track_summary_generation_started',
    usage_args('track_summary_generation_started', { modelProvider, modelName, transcriptLength }),
  );
export const track_summary_generation_completed = (a: {
  modelProvider: string;
  modelName: string;
  success: boolean;
  durationSeconds?: number;
  errorCode?: string;
}) => invoke<Nothing>('track_summary_generation_completed', usage_args('track_summary_generation_completed', a));
export const track_summary_regenerated = (modelProvider: string, modelName: string) =>
  invoke<Nothing>('track_summary_regenerated', usage_args('track_summary_regenerated', { modelProvider, modelName }));
export const track_recording_started = (meetingId: string) =>
  invoke<Nothing>('track_recording_started', usage_args('track_recording_started', { meetingId }));
export const track_recording_stopped = (meetingId: string, durationSeconds: number) =>
  invoke<Nothing>('track_recording_stopped', usage_args('track_recording_stopped', { meetingId, durationSeconds }));
export const track_meeting_started = (meetingId: string) =>
  invoke<Nothing>('track_meeting_started', usage_args('track_meeting_started', { meetingId }));
export const track_meeting_deleted = (meetingId: string) =>
  invoke<Nothing>('track_meeting_deleted', usage_args('track_meeting_deleted', { meetingId }));
export const track_user_first_launch = () => invoke<boolean>('track_user_first_launch', usage_args('track_user_first_launch', {}));
export const track_daily_active_user = () => invoke<boolean>('track_daily_active_user', usage_args('track_daily_active_user', {}));

// ---- Diagnostics

export const show_console = () => invoke<unknown>('show_console');
export const hide_console = () => invoke<unknown>('hide_console');
export const toggle_console = () => invoke<unknown>('toggle_console');
export const mark_whats_new_seen = (version: string) => invoke<unknown>('mark_whats_new_seen', { version });
export const mark_whats_new_dismissed = (version: string) => invoke<unknown>('mark_whats_new_dismissed', { version });
export const reset_onboarding_status = () => invoke<unknown>('reset_onboarding_status_cmd');
export const open_system_settings = (preferencePane: string) =>
  invoke<unknown>('open_system_settings', { preferencePane });
export const test_backend_connection = () => invoke<unknown>('test_backend_connection');
export const debug_backend_connection = () => invoke<unknown>('debug_backend_connection');
// This program never installs an update itself: the answer says only whether one could be taken now.
export type InstallGate = Backend.InstallGate;
export const can_install_update = () => ask('can_install_update');

// Removes every recording (the audio only, or each whole meeting); nothing happens without `confirm`.
export const api_delete_all_recordings = (confirm: boolean, mode: RetentionMode) =>
  ask('api_delete_all_recordings', { confirm, mode });

// The transcript provider's connection test and its remote catalogue.
export const test_transcription_provider = (config: Json) => ask('test_transcription_provider', { config });
export const list_transcription_models = (provider: string, apiKey: string, baseUrl: string) =>
  ask('list_transcription_models', { provider, apiKey, baseUrl });

export const parakeet_get_models_directory = () => ask('parakeet_get_models_directory');
export const open_parakeet_models_folder = () => folder_opened(invoke<Nothing>('open_parakeet_models_folder'));
export const parakeet_delete_corrupted_model = (modelName: string) =>
  invoke<Nothing>('parakeet_delete_corrupted_model', { modelName });

// Whisper models from the model hub: a pasted link or repository, its files, and the models added from it.
export type HubUrl = Backend.HubUrl;
export type RepoModelFile = Backend.RepoModelFile;
export type HubInput = Backend.HubInput;
export type CustomModel = Backend.CustomModel;
export const hf_parse_input = (input: string) => ask('hf_parse_input', { input });
export const hf_validate_url = (url: string) => ask('hf_validate_url', { url });
export const hf_list_repo_models = (repoId: string) => ask('hf_list_repo_models', { repoId });
export const hf_add_custom_model = (url: string) => invoke<unknown>('hf_add_custom_model', { url });
export const hf_get_custom_models = () => ask('hf_get_custom_models');
export const hf_remove_custom_model = (filename: string) => invoke<Nothing>('hf_remove_custom_model', { filename });
export const hf_cancel_download = () => invoke<Nothing>('hf_cancel_download');

// ---- Summary

export type ModelConfig = Backend.ModelConfig;
export const api_get_model_config = () => ask('api_get_model_config');
// The key and the Ollama address are saved with the model settings.
export const api_save_model_config = (c: { provider: string; model: string; whisperModel: string; apiKey?: string; ollamaEndpoint?: string }) =>
  invoke<unknown>('api_save_model_config', c);
// "" when no key is stored.
export const api_get_api_key = (provider: string) => ask('api_get_api_key', { provider });
export const api_delete_api_key = (provider: string) => invoke<unknown>('api_delete_api_key', { provider });
export const clear_provider_models_cache = (provider: string) => invoke<Nothing>('clear_provider_models_cache', { provider });
export const clear_llm_models_cache = () => invoke<Nothing>('clear_llm_models_cache');

export const get_ollama_model_context = (modelName: string) => ask('get_ollama_model_context', { modelName });
export const pull_ollama_model = (modelName: string) => invoke<Nothing>('pull_ollama_model', { modelName });
export const delete_ollama_model = (modelName: string) => invoke<Nothing>('delete_ollama_model', { modelName });
export const OLLAMA_EVENTS = {
  progress: EVENTS.OLLAMA_DOWNLOAD_PROGRESS,
  complete: EVENTS.OLLAMA_DOWNLOAD_COMPLETE,
  error: EVENTS.OLLAMA_DOWNLOAD_ERROR,
} as const;

export const builtin_ai_list_models = () => ask('builtin_ai_list_models');
export const builtin_ai_delete_model = (modelName: string) => invoke<Nothing>('builtin_ai_delete_model', { modelName });
export const builtin_ai_is_model_ready = (modelName: string) =>
  ask('builtin_ai_is_model_ready', { modelName, refresh: true });

export const api_get_profile = (email: string) => invoke<unknown>('api_get_profile', { email });
export const api_save_profile = (email: string) => invoke<unknown>('api_save_profile', { email });
export const api_update_profile = (email: string, company: string, position: string) =>
  invoke<unknown>('api_update_profile', { email, company, position });

// Answered the same wherever a page asks; one wrapper each, in the commands module.
export { get_pill_enabled, get_system_resources } from './commands';
