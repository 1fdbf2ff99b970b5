// One function per command the page calls, with its arguments and its answer as the backend gives them. The
// argument keys are the command's own (camelCase unless the command says otherwise); an error answer rejects
// with a `CommandError` that carries the backend's text. The answers the page reads are typed from the JSON
// Schemas of `schemas/answers` (generated into `generated/bridge.d.ts`) through `ask`; the others are typed here.
import { folder_opened, invoke } from './channel';
import type * as Backend from './generated/bridge';
import type { Answers } from './generated/bridge';

// A command whose answer has a schema: its answer is typed from it.
export const ask = <C extends keyof Answers>(command: C, args: Record<string, unknown> = {}) =>
  invoke<Answers[C]>(command, args);

// ---- first launch and the database

export type DatabaseCheckResult = Backend.DatabaseCheckResult;
export type ModelsCheckResult = Backend.ModelsCheckResult;

export const check_first_launch = () => ask('check_first_launch');
export const initialize_fresh_database = () => invoke<null>('initialize_fresh_database');
export const get_database_directory = () => ask('get_database_directory');
export const select_legacy_database_path = () => ask('select_legacy_database_path');
export const detect_legacy_database = (selectedPath: string) =>
  ask('detect_legacy_database', { selectedPath });
export const check_homebrew_database = (path: string) =>
  ask('check_homebrew_database', { path });
export const check_halvy_edition_database = () => ask('check_halvy_edition_database');
export const check_halvy_edition_models = () => ask('check_halvy_edition_models');
export const get_halvy_edition_database_path = () => ask('get_halvy_edition_database_path');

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
export type CompletedSteps = Backend.CompletedSteps;

export type PermissionsRecord = Backend.PermissionsRecord;

export type StepData = Backend.StepData;
export type OnboardingStatus = Backend.OnboardingStatus;

export const get_onboarding_status = () => ask('get_onboarding_status');
export const save_onboarding_status = (status: OnboardingStatus) =>
  invoke<null>('save_onboarding_status_cmd', { status: status as unknown as Record<string, unknown> });
export const complete_onboarding = () => invoke<null>('complete_onboarding');
export const update_tray_for_onboarding = () => invoke<null>('update_tray_for_onboarding');

// ---- meetings and recording

export type Meeting = Backend.Meeting;
export const api_get_meetings = () => ask('api_get_meetings');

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
export const is_recording = () => ask('is_recording');
// `save_path`: the stop creates the parent folder of this path when it is missing; the recording itself goes
// to the meeting folder whatever it says.
export const stop_recording = (save_path: string) => ask('stop_recording', { args: { save_path } });
export type StopAnswer = Backend.StopAnswer;
// Ends a stop's wait for the live transcription: the stop goes on with what is transcribed. False when no stop
// was waiting (the wait had already ended).
export const end_transcription_drain = () => ask('end_transcription_drain');

// The running recording, as the recording place and the pill read it back after a (re)load. Durations in seconds.
export type RecordingStateAnswer = Backend.RecordingStateAnswer;
export const get_recording_state = () => ask('get_recording_state');
export const get_recording_meeting_id = () => ask('get_recording_meeting_id');
// The stopped meetings whose audio waits for room on the disk, each with the "recording-notice" that says so, as a
// page loaded after the notice was raised reads them.
export type HeldAudio = Backend.HeldAudio;
export const get_held_audio = () => ask('get_held_audio');
export const get_recording_meeting_name = () => ask('get_recording_meeting_name');
export const set_recording_meeting_name = (meetingName: string) =>
  invoke<null>('set_recording_meeting_name', { meetingName });
export const pause_recording = () => invoke<null>('pause_recording');
export const resume_recording = () => invoke<null>('resume_recording');
export type TranscriptionStatus = Backend.TranscriptionStatus;
export const get_transcription_status = () => ask('get_transcription_status');
// One live segment so far; `speaker` is the side it was heard on ("mic" or "system") when known.
export type LiveSegment = Backend.TranscriptSegment;
export const get_transcript_history = () => ask('get_transcript_history');
export const list_system_audio_devices = () => ask('list_system_audio_devices_command');
export type AudioOutputInfo = Backend.AudioOutputInfo;
export const get_active_audio_output = () => ask('get_active_audio_output');
export const get_pill_enabled = () => ask('get_pill_enabled');
export const show_recording_overlay = () => invoke<null>('show_recording_overlay');
export const hide_recording_overlay = () => invoke<null>('hide_recording_overlay');

export type UsageStats = Backend.UsageStats;
export const api_get_usage_stats = () => ask('api_get_usage_stats');

export type TranscriptSearchResult = Backend.TranscriptSearchResult;
export const api_search_transcripts = (query: string) => ask('api_search_transcripts', { query });

// ---- one meeting

export type WordTiming = Backend.WordTiming;
// One transcript row as the backend answers it; `sequence_id` is the row's number in the folder's live
// transcript and goes back unchanged when the page saves the meeting.
export type MeetingTranscript = Backend.MeetingTranscript;
export type MeetingDetails = Backend.MeetingDetails;
export const api_get_meeting = (meetingId: string) => ask('api_get_meeting', { meetingId });
export const api_get_meeting_audio_path = (meetingId: string) =>
  ask('api_get_meeting_audio_path', { meetingId });
export const open_meeting_folder = (meetingId: string) => folder_opened(invoke<null>('open_meeting_folder', { meetingId }));

// The file commands: a free name beside an existing file ("<stem> (n).<ext>"), and a text written whole to a
// path (the folder made when missing, an existing file replaced only once the new text is on disk).
export const get_unique_file_path = (filePath: string) => ask('get_unique_file_path', { filePath });
export const save_text_file = (filePath: string, content: string) =>
  invoke<null>('save_text_file', { filePath, content });

// The loopback server through which the player streams saved audio; the page's content-security policy admits
// only this port. A second start while it runs changes nothing.
export const AUDIO_SERVER_PORT = 9876;
export const start_audio_streaming_server = () =>
  invoke<null>('start_audio_streaming_server', { port: AUDIO_SERVER_PORT });

export type AudioPlayerConfig = Backend.AudioPlayerConfig;
export const get_audio_player_config = () => ask('get_audio_player_config');
export const save_audio_player_config = (config: AudioPlayerConfig) => invoke<null>('save_audio_player_config', { config });

export type ResolvedSpeakerLabels = Backend.ResolvedSpeakerLabels;
export const get_resolved_speaker_labels = (meetingId: string) => ask('get_resolved_speaker_labels', { meetingId });
// The meeting's own names of its two sides; null goes back to the names set for every meeting.
export const save_meeting_speaker_labels = (meetingId: string, hostLabel: string | null, guestLabel: string | null) =>
  invoke<null>('save_meeting_speaker_labels', { meetingId, hostLabel, guestLabel });

// The speakers diarization found in a meeting (and those the user added), by their row id.
export type MeetingSpeakersResponse = Backend.MeetingSpeakers;
export const get_meeting_speakers = (meetingId: string) => ask('get_meeting_speakers', { meetingId });

// A title saved whose folder copy could not be written says so in `folderCopyUnwritten`.
export const api_save_meeting_title = (meetingId: string, title: string) =>
  ask('api_save_meeting_title', { meetingId, title });
// Both answer {"updated": N}, the number of rows the batch changed (a row of another meeting, or one that is gone,
// is not counted).
export type RowsUpdated = Backend.RowsUpdated;
export const api_update_transcript_segments = (meetingId: string, updates: { id: string; text: string }[]) =>
  ask('api_update_transcript_segments', { meetingId, updates });
export const api_update_transcript_speaker_segments = (
  meetingId: string,
  updates: { id: string; speaker: 'mic' | 'system' }[],
) => ask('api_update_transcript_speaker_segments', { meetingId, updates });
export const api_dismiss_interrupted_notice = (meetingId: string) =>
  invoke<unknown>('api_dismiss_interrupted_notice', { meetingId });
export const api_get_meeting_folder_path = (meetingId: string) =>
  ask('api_get_meeting_folder_path', { meetingId });
// The share of the transcript's segments without word timings, from 0 to 1.
export const api_get_meeting_degradation_rate = (meetingId: string) =>
  ask('api_get_meeting_degradation_rate', { meetingId });

export type TranscriptGap = Backend.TranscriptGap;
export type TranscriptGapView = Backend.TranscriptGapView;
export const get_transcript_gaps = (meetingId: string) => ask('get_transcript_gaps', { meetingId });
export const dismiss_transcript_gap = (meetingId: string) => invoke<null>('dismiss_transcript_gap', { meetingId });

// A segment of the folder's live transcript as the recording wrote it.
export type SavedSegment = Backend.TranscriptSegment;
export const read_saved_transcripts = (folderPath: string) => ask('read_saved_transcripts', { folderPath });
export const api_recover_missing_transcripts = (meetingId: string, transcripts: unknown[]) =>
  ask('api_recover_missing_transcripts', { meetingId, transcripts });

export type AudioRecoveryStatus = Backend.AudioRecoveryStatus;
export const recover_audio_from_checkpoints = (meetingFolderPath: string) =>
  ask('recover_audio_from_checkpoints', { meetingFolderPath });
export const api_delete_meeting = (meetingId: string, deleteFiles: boolean) =>
  invoke<unknown>('api_delete_meeting', { meetingId, deleteFiles });

// ---- the application

export const force_quit_app = () => invoke<null>('force_quit_app');
export const deeplink_drain_launch_links = () => invoke<null>('deeplink_drain_launch_links', { channel: 'app' });
// Opens an http or https link in the desktop's browser, never inside the window.
export const open_external_url = (url: string) => invoke<null>('open_external_url', { url });

export const import_and_initialize_database = (legacyDbPath: string) =>
  invoke<null>('import_and_initialize_database', { legacyDbPath });

export type HalvyMeetingsImportSummary = Backend.HalvyMeetingsImportSummary;
export const import_halvy_edition_meetings = () => ask('import_halvy_edition_meetings');

// ---- permissions and the level test

// "unknown" when the sound server cannot be reached; nothing on this system refuses the permission.
export type SystemAudioPermission = Backend.SystemAudioPermission;
export const trigger_microphone_permission = () => invoke<null>('trigger_microphone_permission');
export const check_system_audio_permissions = () => ask('check_system_audio_permissions_command');
export const get_system_audio_permission = () => ask('get_system_audio_permission');
export const trigger_system_audio_permission = () => invoke<null>('trigger_system_audio_permission_command');
// Answers true without any check on this system.
export const check_screen_recording_permission = () => ask('check_screen_recording_permission_command');
// Opens the desktop's sound settings, where the output that is recorded is chosen.
export const request_screen_recording_permission = () => invoke<null>('request_screen_recording_permission_command');

export type AudioDevice = Backend.AudioDevice;
export const get_audio_devices = () => ask('get_audio_devices');
export const start_audio_level_monitoring = (deviceNames: string[]) =>
  invoke<null>('start_audio_level_monitoring', { deviceNames });
export const stop_audio_level_monitoring = () => invoke<null>('stop_audio_level_monitoring');
export const is_audio_level_monitoring = () => ask('is_audio_level_monitoring');

// The preference is kept in memory by the backend: every launch starts with "auto".
export const get_language_preference = () => ask('get_language_preference');
export const set_language_preference = (language: string) => invoke<null>('set_language_preference', { language });

// ---- speech models

// The status of a Whisper or Parakeet model as the engines write it.
export type EngineModelStatus = Backend.EngineModelStatus;
export type WhisperModelInfo = Backend.WhisperModelInfo;
export type ParakeetModelInfo = Backend.ParakeetModelInfo;

export const whisper_get_available_models = () => ask('whisper_get_available_models');
export const whisper_has_available_models = () => ask('whisper_has_available_models');
export const whisper_download_model = (modelName: string) => invoke<null>('whisper_download_model', { modelName });
export const whisper_cancel_download = (modelName: string) => invoke<null>('whisper_cancel_download', { modelName });
export const whisper_validate_model_ready = () => ask('whisper_validate_model_ready');

export const parakeet_get_available_models = () => ask('parakeet_get_available_models');
export const parakeet_has_available_models = () => ask('parakeet_has_available_models');
export const parakeet_download_model = (modelName: string) => invoke<null>('parakeet_download_model', { modelName });
export const parakeet_cancel_download = (modelName: string) => invoke<null>('parakeet_cancel_download', { modelName });
export const parakeet_retry_download = (modelName: string) => invoke<null>('parakeet_retry_download', { modelName });
export const parakeet_validate_model_ready = () => ask('parakeet_validate_model_ready');

export interface TranscriptConfigSave {
  provider: string;
  model: string;
  apiKey?: string;
  baseUrl?: string;
}
export const api_save_transcript_config = (config: TranscriptConfigSave) =>
  invoke<{ status: string; message: string }>('api_save_transcript_config', config as unknown as Record<string, unknown>);

// ---- summary models

export type BuiltinModelStatus = Backend.BuiltinModelStatus;
export type BuiltinModelInfo = Backend.BuiltinModelInfo;

export const builtin_ai_get_recommended_model = () => ask('builtin_ai_get_recommended_model');
export const builtin_ai_get_model_info = (modelName: string) => ask('builtin_ai_get_model_info', { modelName });
export const builtin_ai_download_model = (modelName: string) => invoke<null>('builtin_ai_download_model', { modelName });
export const builtin_ai_cancel_download = (modelName: string) => invoke<null>('builtin_ai_cancel_download', { modelName });

export type OllamaModel = Backend.OllamaModel;
// Without an endpoint the default local server is asked.
export const get_ollama_models = () => ask('get_ollama_models');

// ---- feature discovery

export const FEATURE_KEYS = ['pill', 'auto_record_start', 'auto_record_end', 'recordings_location'] as const;
export type FeatureKey = (typeof FEATURE_KEYS)[number];
export type FeatureDiscoveryState = Backend.FeatureDiscoveryState;
export const get_feature_discovery_state = () => ask('get_feature_discovery_state');
export const mark_feature_chosen = (feature: FeatureKey) => invoke<null>('mark_feature_chosen', { feature });

// ---- speakers of a meeting

// One speaker of `get_meeting_speakers`.
export type MeetingSpeaker = Backend.MeetingSpeaker;
export type SpeakerReviewState = Backend.SpeakerReviewState;
export type SpeakerPreviewClip = Backend.SpeakerPreviewClip;
export interface SpeakerTag {
  groupKey: string;
  displayName: string;
}
export interface SpeakerMerge {
  targetMeetingSpeakerId: number;
  sourceMeetingSpeakerIds: number[];
}
export interface DiarizationSummary {
  status: string;
  reason: string;
  speakerCountBucket: string;
  assignedSegmentCountBucket: string;
}

export const run_diarization = (meetingId: string) => invoke<DiarizationSummary>('run_diarization', { meetingId });
export const cancel_diarization = (meetingId: string) => invoke<null>('cancel_diarization', { meetingId });
// Drops what the recording of that folder found while it ran, so the next run starts afresh; answers whether
// there was anything.
export const discard_staged_diarization_result_for_folder = (meetingFolderPath: string) =>
  invoke<boolean>('discard_staged_diarization_result_for_folder', { meetingFolderPath });
export const get_speaker_review_state = (meetingId: string) => ask('get_speaker_review_state', { meetingId });
export const mark_speaker_reviewed = (meetingId: string, reviewKey: string) =>
  invoke<null>('mark_speaker_reviewed', { meetingId, reviewKey });
export const create_meeting_speaker = (meetingId: string, displayName: string) =>
  ask('create_meeting_speaker', { meetingId, displayName });
// Without a speaker the row goes back to the one diarization detected.
export const set_segment_speaker = (meetingId: string, transcriptId: string, meetingSpeakerId: number | null) =>
  invoke<null>('set_segment_speaker', { meetingId, transcriptId, meetingSpeakerId });
// Fails with the record {"code": "validation" | "roster_updating" | "persistence"}.
export const commit_meeting_speaker_changes = (
  meetingId: string,
  changes: { tags: SpeakerTag[]; merges: SpeakerMerge[] },
) => invoke<null>('commit_meeting_speaker_changes', { meetingId, changes });
export const get_speaker_group_preview_clip = (meetingId: string, clusterKey: string) =>
  ask('get_speaker_group_preview_clip', { meetingId, clusterKey });

// ---- summaries

export type SummaryTemplateInfo = Backend.SummaryTemplateInfo;
export type SummaryRecord = Backend.SummaryRecord;
export const api_list_templates = () => ask('api_list_templates');
export const api_get_summary = (meetingId: string) => ask('api_get_summary', { meetingId });
export const api_process_transcript = (args: {
  text: string;
  model: string;
  modelName: string;
  meetingId: string;
  templateId: string;
}) => invoke<unknown>('api_process_transcript', args);
export const api_cancel_summary = (meetingId: string) =>
  invoke<{ message: string; meeting_id: string }>('api_cancel_summary', { meetingId });
export const api_save_meeting_summary = (meetingId: string, summary: unknown) =>
  invoke<unknown>('api_save_meeting_summary', { meetingId, summary });
export const is_builtin_summary_generating_command = () => ask('is_builtin_summary_generating_command');
// The catalogues of the hosted providers, each record with its `id` and the provider's own fields.
export const get_openai_models = (apiKey?: string) => ask('get_openai_models', { apiKey });
export const get_anthropic_models = (apiKey?: string) => ask('get_anthropic_models', { apiKey });
export const get_groq_models = (apiKey?: string) => ask('get_groq_models', { apiKey });
export const get_openrouter_models = (apiKey?: string) => ask('get_openrouter_models', { apiKey });

// ---- summary templates

// A section's `format` is "paragraph", "list" or "string".
export type TemplateSection = Backend.TemplateSection;
export type TemplateDetails = Backend.TemplateDetails;
export const api_get_template_details = (templateId: string) => ask('api_get_template_details', { templateId });
// Both answer the template's name, or fail with what is wrong with the JSON.
export const api_validate_template = (templateJson: string) => ask('api_validate_template', { templateJson });
export const api_save_custom_template = (templateId: string, templateJson: string) =>
  ask('api_save_custom_template', { templateId, templateJson });
export const api_delete_custom_template = (templateId: string) =>
  invoke<null>('api_delete_custom_template', { templateId });
// Through the file dialogs: export answers the file written, import the new template's id; "" when cancelled.
export const api_export_template = (templateId: string) => ask('api_export_template', { templateId });
export const api_import_template = () => ask('api_import_template');
// ---- background jobs: imports, retranscriptions, speaker identification

export type JobKind = Backend.JobKind;
export type JobState = Backend.JobState;
export const TERMINAL_JOB_STATES: readonly JobState[] = ['succeeded', 'failed', 'cancelled'];
export type JobResult = Backend.JobResult;
export type JobSnapshot = Backend.JobSnapshot;

export const jobs_list = () => ask('jobs_list');
export const jobs_pause = (id: string) => invoke<null>('jobs_pause', { id });
// Fails with the refusal's words when the job cannot run again yet (a recording or a built-in summary).
export const jobs_resume = (id: string) => invoke<null>('jobs_resume', { id });
export const jobs_resume_ids = (ids: string[]) => invoke<null>('jobs_resume_ids', { ids });
export const jobs_pause_all_pausable = () => ask('jobs_pause_all_pausable');
export const jobs_cancel = (id: string) => invoke<null>('jobs_cancel', { id });
// A speaker detection of the meeting as a background job (origin desktop); answers the job's id. The rerun asks
// for a number of speakers, or lets the detection decide when none is given.
export const jobs_submit_diarization = (meetingId: string) => ask('jobs_submit_diarization', { meetingId });
export const jobs_submit_diarization_rerun = (meetingId: string, requestedSpeakerCount: number | null) =>
  ask('jobs_submit_diarization_rerun', { meetingId, requestedSpeakerCount });
// Answers the new job's id; the old record stays listed with `supersededBy` set.
export const jobs_retry = (id: string) => ask('jobs_retry', { id });
export const jobs_retry_diarization = (id: string, meetingId: string) =>
  ask('jobs_retry_diarization', { id, meetingId });
export const jobs_dismiss = (id: string) => invoke<null>('jobs_dismiss', { id });
export const jobs_clear_completed = () => invoke<null>('jobs_clear_completed');
// Removes the record in any state, without the cancel's events.
export const jobs_force_remove = (id: string) => invoke<null>('jobs_force_remove', { id });

// ---- import of an audio or video file as a new meeting

export type AudioFileInfo = Backend.AudioFileInfo;
// Null when the user closed the dialog without a file.
export const select_and_validate_audio = () => ask('select_and_validate_audio_command');
export const validate_audio_file = (path: string) => ask('validate_audio_file_command', { path });

export interface TranscriptionChoice {
  language?: string;
  model?: string;
  provider?: string;
}

export type ImportStarted = Backend.ImportStarted;
export const start_import_audio = (sourcePath: string, title: string, choice: TranscriptionChoice) =>
  ask('start_import_audio_command', { sourcePath, title, ...choice });

// ---- retranscription of a saved meeting

export interface RetranscriptionRequest extends TranscriptionChoice {
  meetingId: string;
  meetingFolderPath: string;
  displayTitle?: string;
  spanStartS?: number;
}
export type RetranscriptionStarted = Backend.RetranscriptionStarted;
// `force` is accepted and not used by the backend; it is sent because the command requires it.
export const start_retranscription = (request: RetranscriptionRequest) =>
  ask('start_retranscription_command', {
    ...(request as unknown as Record<string, unknown>),
    force: false,
  });

// ---- the parallel batch processor and the machine's resources

export type SystemResources = Backend.SystemResources;
export type ResourceStatus = Backend.ResourceStatus;
export type ProcessingStatus = Backend.ProcessingStatus;

// Reading the resources takes a fresh snapshot of the machine (at least 200 ms).
export const get_system_resources = () => ask('get_system_resources');
export const check_resource_constraints = () => ask('check_resource_constraints');
export const calculate_optimal_workers = () => ask('calculate_optimal_workers');
// A report of four lines, one per check.
export const test_parallel_processing_setup = () => ask('test_parallel_processing_setup');
export const initialize_parallel_processor = (maxWorkers?: number, memoryBudgetMb?: number) =>
  ask('initialize_parallel_processor', { maxWorkers, memoryBudgetMb });
// Each fails with "Parallel processor not initialized" before `initialize_parallel_processor`.
export const get_parallel_processing_status = () => ask('get_parallel_processing_status');
export const pause_parallel_processing = () => ask('pause_parallel_processing');
export const resume_parallel_processing = () => ask('resume_parallel_processing');
export const stop_parallel_processing = () => ask('stop_parallel_processing');
