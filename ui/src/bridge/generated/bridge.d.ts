// Generated from ui/src/bridge/schemas by `npm run generate:bridge`; do not edit by hand.
// `Answers` has the answer of each command by its name, `EventPayloads` the payload of each event.

export type ExportedTemplateFile = string;
/**
 * "" when none is stored.
 */
export type SummaryApiKey = string;
/**
 * null when the meeting has no audio file.
 */
export type MeetingAudioPath = string | null;
/**
 * The share of the transcript's segments without word timings, from 0 to 1.
 */
export type DegradationRate = number;
/**
 * null for a meeting without a folder.
 */
export type MeetingFolderPath = string | null;
/**
 * Every meeting, newest first.
 */
export type Meetings = Meeting[];
/**
 * The summary model settings; null before any were saved.
 */
export type StoredModelConfig = ModelConfig | null;
/**
 * "" when none is stored.
 */
export type TranscriptApiKey = string;
export type ImportedTemplateId = string;
export type SummaryTemplates = SummaryTemplateInfo[];
export type SavedTemplateName = string;
export type TranscriptSearchResults = TranscriptSearchResult[];
export type ValidTemplateName = string;
/**
 * null for a model the catalogue does not have.
 */
export type BuiltinModelLookup = BuiltinModelInfo | null;
export type BuiltinModelStatus =
  | {
      type: 'not_downloaded';
    }
  | {
      type: 'downloading';
      progress: number;
    }
  | {
      type: 'available';
    }
  | {
      type: 'corrupted';
      file_size: number;
      expected_min_size: number;
    }
  | {
      type: 'error';
      message: string;
    };
export type RecommendedModelName = string;
export type BuiltinModelReady = boolean;
export type BuiltinModels = BuiltinModelInfo[];
export type OptimalWorkers = number;
export type FirstLaunch = boolean;
export type HalvyEditionDatabaseCheck = null | DatabaseCheckResult;
export type HalvyEditionModels = null | ModelsCheckResult;
export type HomebrewDatabaseCheck = null | DatabaseCheckResult;
export type ScreenRecordingPermitted = boolean;
export type SystemAudioReachable = boolean;
export type ConsumerKind = 'first_party' | 'assistant' | 'key' | 'device';
export type Scope = 'read' | 'record' | 'write' | 'delete';
export type Reach = 'computer' | 'network';
export type PauseReason = 'api_off' | 'lan_off' | 'webhooks_off' | 'engine_down' | 'expired' | 'revoked';
export type ConnectionEvidence =
  | {
      state: 'not_configured';
    }
  | {
      state: 'configured';
      at: string;
    }
  | {
      state: 'local_check_passed';
      at: string;
    }
  | {
      state: 'verified';
      at: string;
      via: 'http' | 'mcp_stdio' | 'webhook';
    }
  | {
      state: 'connected';
      since: string;
    }
  | {
      state: 'paused';
      reason: PauseReason;
    };
export type LegacyDatabasePath = string | null;
/**
 * Whether a stop was waiting for the transcription and has been told to end the wait.
 */
export type DrainEnded = boolean;
export type AnthropicModels = AnthropicModel[];
export type AudioDevices = AudioDevice[];
export type DatabaseDirectory = string;
export type DefaultRecordingsFolderPath = string;
export type DefaultShortcut = string;
export type GroqModels = GroqModel[];
export type HalvyEditionDatabasePath = string | null;
/**
 * The side of a recording a stretch was heard on.
 */
export type Side = 'mic' | 'system';
/**
 * The stopped meetings whose audio waits for room on the disk, in the order held, each with the notice that says so.
 */
export type HeldAudioAnswer = HeldAudio[];
export type LanguagePreference = string;
/**
 * The model's context size in tokens (the default size when it could not be read).
 */
export type OllamaModelContext = number;
export type OllamaModels = OllamaModel[];
/**
 * The onboarding as saved; null before the page saved any.
 */
export type StoredOnboardingStatus = OnboardingStatus | null;
export type OpenAIModels = OpenAIModel[];
export type OpenRouterModels = OpenRouterModel[];
export type PillEnabled = boolean;
export type ProviderPresets = ProviderPreset[];
export type RecordingMeetingId = string | null;
export type RecordingMeetingName = string | null;
export type SystemAudioPermission = 'granted' | 'unknown';
export type SystemDndStatus = boolean;
/**
 * The live segments so far; empty when no recording runs.
 */
export type TranscriptHistory = TranscriptSegment[];
export type UniqueFilePath = string;
export type CustomModels = CustomModel[];
export type RepoModelFiles = RepoModelFile[];
export type HubInput = HubDirectUrl | HubRepo;
export type ProcessorInitialized = string;
export type AnalyticsEnabled = boolean;
export type AudioLevelMonitoring = boolean;
export type BuiltinSummaryGenerating = boolean;
export type DndActive = boolean;
export type MeetingDetectionActive = boolean;
export type RecordingLive = boolean;
export type ShortcutRegistered = boolean;
export type JobKind = 'import' | 'retranscription' | 'diarization';
export type JobState =
  'queued' | 'running' | 'pausing' | 'paused' | 'resuming' | 'cancelling' | 'succeeded' | 'failed' | 'cancelled';
export type JobRetryManifest = ImportManifest | RetranscriptionManifest;
export type JobList = JobSnapshot[];
/**
 * The ids of the jobs this pause reached.
 */
export type PausedJobIds = string[];
/**
 * The new job's id.
 */
export type NewJobId = string;
export type AuditRows = AuditRow[];
export type PairingSummaries = PairingSummary[];
export type SystemAudioDeviceNames = string[];
export type TranscriptionModelIds = string[];
/**
 * The permissions the client's credential holds, null when it has none.
 */
export type HeldGrant = McpGrant | null;
export type DetectedClients = DetectedClient[];
/**
 * The status of a Whisper or Parakeet model.
 */
export type EngineModelStatus =
  | ('Available' | 'Missing')
  | {
      Downloading: {
        progress: number;
      };
    }
  | {
      Error: string;
    }
  | {
      Corrupted: {
        file_size: number;
        expected_min_size: number;
      };
    };
export type ParakeetModels = ParakeetModelInfo[];
export type ParakeetModelsDirectory = string;
export type ParakeetHasAvailableModels = boolean;
export type ParakeetReadyModel = string;
export type ProcessingPaused = string;
export type SavedTranscripts = TranscriptSegment[];
export type NotificationPermissionGranted = boolean;
export type ProcessingResumed = string;
/**
 * null when the dialog was closed without a file.
 */
export type SelectedAudioFile = AudioFileInfo | null;
export type SelectedLegacyPath = string | null;
/**
 * null when the dialog was cancelled.
 */
export type SelectedRecordingFolder = string | null;
export type ProcessingStopped = string;
export type StopAnswer =
  | {
      outcome: 'stopped';
    }
  | {
      outcome: 'no_op';
      reason: 'already_stopping' | 'not_recording' | 'start_in_progress';
    };
export type ParallelSetupReport = string;
export type WhisperModels = WhisperModelInfo[];
export type WhisperModelsDirectory = string;
export type WhisperHasAvailableModels = boolean;
export type WhisperReadyModel = string;
export type BuiltinSummaryFinished = null;
export type BuiltinSummaryStarted = null;
export type DatabaseInitialized = null;
/**
 * The link's meeting segment, still percent-encoded.
 */
export type DeeplinkOpenMeeting = string;
export type DeeplinkRecordRequest = 'start' | 'stop';
/**
 * No payload; the page reads get_integrations_snapshot again.
 */
export type IntegrationsConsumersChanged = null;
/**
 * A pairing request's new status, or null when the window was opened, closed or ran out; the page only reads get_integrations_snapshot again.
 */
export type IntegrationsPairingWindow = PairingStatusChange | null;
export type JobResult = ImportResult | RetranscriptionResult | DiarizationResult;
/**
 * The id of the cursor region under the pointer, or null.
 */
export type PillButtonHover = string | null;
export type PillHover = boolean;
export type PillShown = null;
export type RecordingStopComplete = boolean;
export type TransferProgress =
  | {
      phase: 'start';
    }
  | {
      bytesCopied: number;
      bytesTotal: number;
      phase: 'staging';
    }
  | {
      phase: 'done';
    };
export type TranscriptionWarning = string;
/**
 * true, or the generation of the detection whose meeting the start is for.
 */
export type TrayStartRecording = boolean | number;
export type TrayStopRecording = true;

export interface BridgeShapes {
  answers: Answers;
  events: EventPayloads;
}
export interface Answers {
  api_delete_all_recordings: DeleteAllReport;
  api_export_template: ExportedTemplateFile;
  api_get_api_key: SummaryApiKey;
  api_get_custom_openai_config: CustomOpenAIConfigAnswer;
  api_get_meeting: MeetingDetails;
  api_get_meeting_audio_path: MeetingAudioPath;
  api_get_meeting_degradation_rate: DegradationRate;
  api_get_meeting_folder_path: MeetingFolderPath;
  api_get_meetings: Meetings;
  api_get_model_config: StoredModelConfig;
  api_get_summary: SummaryRecord;
  api_get_template_details: TemplateDetails;
  api_get_transcript_api_key: TranscriptApiKey;
  api_get_transcript_config: TranscriptConfig;
  api_get_usage_stats: UsageStats;
  api_import_template: ImportedTemplateId;
  api_list_templates: SummaryTemplates;
  api_recover_missing_transcripts: RecoveredTranscripts;
  api_save_custom_openai_config: CustomOpenAIConfigSaved;
  api_save_custom_template: SavedTemplateName;
  api_save_meeting_title: TitleSaved;
  api_search_transcripts: TranscriptSearchResults;
  api_test_custom_openai_connection: CustomOpenAIConnectionAnswer;
  api_update_transcript_segments: RowsUpdated;
  api_update_transcript_speaker_segments: RowsUpdated;
  api_validate_template: ValidTemplateName;
  builtin_ai_get_model_info: BuiltinModelLookup;
  builtin_ai_get_recommended_model: RecommendedModelName;
  builtin_ai_is_model_ready: BuiltinModelReady;
  builtin_ai_list_models: BuiltinModels;
  calculate_optimal_workers: OptimalWorkers;
  can_install_update: InstallGate;
  check_first_launch: FirstLaunch;
  check_halvy_edition_database: HalvyEditionDatabaseCheck;
  check_halvy_edition_models: HalvyEditionModels;
  check_homebrew_database: HomebrewDatabaseCheck;
  check_resource_constraints: ResourceStatus;
  check_screen_recording_permission_command: ScreenRecordingPermitted;
  check_system_audio_permissions_command: SystemAudioReachable;
  compute_retention_preview_command: RetentionPreview;
  confirm_retention_sweep: RetentionSweepCounts;
  create_app_key: CreatedKey;
  create_meeting_speaker: MeetingSpeaker;
  detect_legacy_database: LegacyDatabasePath;
  end_transcription_drain: DrainEnded;
  get_active_audio_output: AudioOutputInfo;
  get_anthropic_models: AnthropicModels;
  get_audio_devices: AudioDevices;
  get_audio_player_config: AudioPlayerConfig;
  get_custom_words_config: CustomWordsConfig;
  get_database_directory: DatabaseDirectory;
  get_default_recordings_folder_path: DefaultRecordingsFolderPath;
  get_default_shortcut: DefaultShortcut;
  get_feature_discovery_state: FeatureDiscoveryState;
  get_global_shortcut_config: GlobalShortcutConfig;
  get_groq_models: GroqModels;
  get_halvy_edition_database_path: HalvyEditionDatabasePath;
  get_held_audio: HeldAudioAnswer;
  get_initial_prompt_config: InitialPromptConfig;
  get_integrations_snapshot: IntegrationsSnapshot;
  get_language_preference: LanguagePreference;
  get_meeting_detection_config: MeetingDetectionConfig;
  get_meeting_detection_health: DetectionHealth;
  get_meeting_speakers: MeetingSpeakers;
  get_notification_settings: NotificationSettings;
  get_notification_stats: NotificationStats;
  get_ollama_model_context: OllamaModelContext;
  get_ollama_models: OllamaModels;
  get_onboarding_status: StoredOnboardingStatus;
  get_openai_models: OpenAIModels;
  get_openrouter_models: OpenRouterModels;
  get_parallel_processing_status: ProcessingStatus;
  get_pill_capture_status: PillCaptureStatus;
  get_pill_enabled: PillEnabled;
  get_provider_presets: ProviderPresets;
  get_recording_meeting_id: RecordingMeetingId;
  get_recording_meeting_name: RecordingMeetingName;
  get_recording_preferences: RecordingPreferences;
  get_recording_state: RecordingStateAnswer;
  get_recordings_location_info: RecordingsLocationInfo;
  get_resolved_speaker_labels: ResolvedSpeakerLabels;
  get_retention_config: RetentionConfig;
  get_speaker_diarization_config: SpeakerDiarizationConfig;
  get_speaker_diarization_effective_config: SpeakerDiarizationEffectiveConfig;
  get_speaker_group_preview_clip: SpeakerPreviewClip;
  get_speaker_identification_config: SpeakerIdentificationConfig;
  get_speaker_review_state: SpeakerReviewState;
  get_system_audio_permission: SystemAudioPermission;
  get_system_dnd_status: SystemDndStatus;
  get_system_resources: SystemResources;
  get_transcript_gaps: TranscriptGapView;
  get_transcript_history: TranscriptHistory;
  get_transcription_status: TranscriptionStatus;
  get_unique_file_path: UniqueFilePath;
  get_vad_config: VadConfig;
  hf_get_custom_models: CustomModels;
  hf_list_repo_models: RepoModelFiles;
  hf_parse_input: HubInput;
  hf_validate_url: HubUrl;
  import_halvy_edition_meetings: HalvyMeetingsImportSummary;
  initialize_parallel_processor: ProcessorInitialized;
  is_analytics_enabled: AnalyticsEnabled;
  is_audio_level_monitoring: AudioLevelMonitoring;
  is_builtin_summary_generating_command: BuiltinSummaryGenerating;
  is_dnd_active: DndActive;
  is_meeting_detection_active: MeetingDetectionActive;
  is_recording: RecordingLive;
  is_shortcut_registered: ShortcutRegistered;
  jobs_list: JobList;
  jobs_pause_all_pausable: PausedJobIds;
  jobs_retry: NewJobId;
  jobs_retry_diarization: NewJobId;
  jobs_submit_diarization: NewJobId;
  jobs_submit_diarization_rerun: NewJobId;
  list_audit_recent: AuditRows;
  list_pending_pairings: PairingSummaries;
  list_system_audio_devices_command: SystemAudioDeviceNames;
  list_transcription_models: TranscriptionModelIds;
  mcp_client_grant: HeldGrant;
  mcp_detect_clients: DetectedClients;
  parakeet_get_available_models: ParakeetModels;
  parakeet_get_models_directory: ParakeetModelsDirectory;
  parakeet_has_available_models: ParakeetHasAvailableModels;
  parakeet_validate_model_ready: ParakeetReadyModel;
  pause_parallel_processing: ProcessingPaused;
  read_saved_transcripts: SavedTranscripts;
  recover_audio_from_checkpoints: AudioRecoveryStatus;
  request_notification_permission: NotificationPermissionGranted;
  resume_parallel_processing: ProcessingResumed;
  select_and_validate_audio_command: SelectedAudioFile;
  select_legacy_database_path: SelectedLegacyPath;
  select_recording_folder: SelectedRecordingFolder;
  set_retention_config: RetentionConfig;
  start_import_audio_command: ImportStarted;
  start_retranscription_command: RetranscriptionStarted;
  stop_parallel_processing: ProcessingStopped;
  stop_recording: StopAnswer;
  test_destination: DestinationTest;
  test_parallel_processing_setup: ParallelSetupReport;
  test_transcription_provider: ProviderConnectionTest;
  transfer_recordings: TransferDone;
  validate_audio_file_command: AudioFileInfo;
  whisper_get_available_models: WhisperModels;
  whisper_get_models_directory: WhisperModelsDirectory;
  whisper_has_available_models: WhisperHasAvailableModels;
  whisper_validate_model_ready: WhisperReadyModel;
}
/**
 * In audio-only mode only the audio counters move, in whole-meeting mode only the others.
 */
export interface DeleteAllReport {
  status: 'success';
  deletedMeetings: number;
  audioPurged: number;
  audioPurgeFailed: number;
  skippedOutsideRoot: number;
  wholeMeetingFailed: number;
  skippedAbsent: number;
}
/**
 * The envelope: a failure is inside it, not an error answer.
 */
export interface CustomOpenAIConfigAnswer {
  success: boolean;
  /**
   * null when none is saved or on failure.
   */
  data: CustomOpenAIConfig | null;
  error: string | null;
}
export interface CustomOpenAIConfig {
  endpoint: string;
  apiKey: string | null;
  model: string;
  maxTokens: number | null;
  temperature: number | null;
  topP: number | null;
}
export interface MeetingDetails {
  id: string;
  title: string;
  created_at: string;
  updated_at: string;
  transcripts: MeetingTranscript[];
  audio_purged_at?: string;
  status?: string;
  interrupted_dismissed_at?: string;
}
/**
 * One transcript row; sequence_id is its number in the folder's live transcript.
 */
export interface MeetingTranscript {
  id: string;
  text: string;
  timestamp: string;
  audio_start_time?: number;
  audio_end_time?: number;
  duration?: number;
  speaker?: string;
  detected_meeting_speaker_id?: number;
  assigned_meeting_speaker_id?: number;
  sequence_id?: number;
  words?: WordTiming[];
}
/**
 * One word of a transcript with its times in seconds on the recording's clock.
 */
export interface WordTiming {
  word: string;
  startSec: number;
  endSec: number;
  confidence?: number;
}
export interface Meeting {
  id: string;
  title: string;
  created_at: string;
  duration_seconds?: number;
  status?: string;
  interrupted_dismissed_at?: string;
}
export interface ModelConfig {
  provider: string;
  model: string;
  whisperModel: string;
  apiKey: string | null;
  ollamaEndpoint: string | null;
  customOpenAIEndpoint: string | null;
  customOpenAIModel: string | null;
}
/**
 * status: idle, pending, processing, completed, failed or cancelled; data is the stored result as written.
 */
export interface SummaryRecord {
  status: string;
  meetingName: string | null;
  meeting_id: string;
  start: string | null;
  end: string | null;
  data: SummaryData | null;
  error: string | null;
  regenerationFailed: boolean;
}
export interface SummaryData {
  markdown?: string;
  partial?: {
    done: number;
    total: number;
  };
  truncated?: boolean;
  [k: string]: unknown | undefined;
}
export interface TemplateDetails {
  id: string;
  name: string;
  description: string;
  sections: TemplateSection[];
}
export interface TemplateSection {
  title: string;
  instruction: string;
  format: string;
  item_format?: string;
  example_item_format?: string;
}
/**
 * The speech settings in use (the default when none were saved); the last three only when stored.
 */
export interface TranscriptConfig {
  provider: string;
  model: string;
  apiKey: string | null;
  baseUrl?: string;
  sampleRate?: number;
  emitInterimResults?: boolean;
}
export interface UsageStats {
  meetingCount: number;
  totalRecordingSeconds: number;
  meetingsWithTranscript: number;
  totalTranscriptChars: number;
  summariesGenerated: number;
}
export interface SummaryTemplateInfo {
  id: string;
  name: string;
  description: string;
  is_builtin: boolean;
  is_recommended: boolean;
}
export interface RecoveredTranscripts {
  inserted: number;
  unproven: number;
}
/**
 * The envelope: a failure is inside it, not an error answer.
 */
export interface CustomOpenAIConfigSaved {
  success: boolean;
  data: null;
  error: string | null;
}
export interface TitleSaved {
  message: 'Meeting title saved successfully';
  /**
   * The title is saved but the meeting folder's metadata.json could not be written, in the words the page shows.
   */
  folderCopyUnwritten?: string;
}
export interface TranscriptSearchResult {
  id: string;
  title: string;
  matchContext: string;
  timestamp: string;
  audioStartTime?: number;
}
/**
 * The envelope, always a success: the test's outcome is its data.
 */
export interface CustomOpenAIConnectionAnswer {
  /**
   * The envelope's; whether the endpoint answered is in `data`.
   */
  success: boolean;
  data: CustomOpenAIConnectionTest;
  error: null;
}
export interface CustomOpenAIConnectionTest {
  success: boolean;
  error: string | null;
  latencyMs: number;
}
/**
 * The number of rows the batch changed.
 */
export interface RowsUpdated {
  updated: number;
}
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
export interface InstallGate {
  ok: boolean;
  reason: string | null;
}
export interface DatabaseCheckResult {
  exists: boolean;
  size: number;
}
export interface ModelsCheckResult {
  exists: boolean;
  model_count: number;
}
export interface ResourceStatus {
  can_proceed: boolean;
  cpu_ok: boolean;
  memory_ok: boolean;
  temperature_ok: boolean;
  warnings: string[];
}
export interface RetentionPreview {
  count: number;
  days: number;
  meetings: RetentionCandidate[];
  mode: 'audio_only' | 'whole_meeting';
  settingKey: string;
  skippedOutsideRootCount: number;
  untranscribedCount: number;
}
export interface RetentionCandidate {
  createdAt: string;
  hasTranscriptOrSummary: boolean;
  id: string;
  title: string;
}
export interface RetentionSweepCounts {
  audioPurgeFailed: number;
  audioPurged: number;
  meetingsRemoved: number;
  skippedAbsent: number;
  skippedOutsideRoot: number;
  wholeMeetingFailed: number;
}
/**
 * The new key's consumer and its secret, shown once.
 */
export interface CreatedKey {
  consumer: Consumer;
  secret: string;
}
export interface Consumer {
  id: string;
  kind: ConsumerKind;
  name: string;
  peerIp: string | null;
  scopes: Scope[];
  reach: Reach;
  enabled: boolean;
  pausedBy: PauseReason | null;
  active: boolean;
  createdAt: string;
  expiresAt: string | null;
  lastUsedAt: string | null;
  revokedAt: string | null;
  eventSubscriptions: string[];
  destinations: Destination[];
  evidence: ConnectionEvidence;
  clientConfig: ClientConfig | null;
}
export interface Destination {
  host: string;
  state: 'pending' | 'approved' | 'denied';
  decidedAt: string | null;
  subscriptions: number;
}
export interface ClientConfig {
  entryPresent: boolean;
  tokenFile: string | null;
  configPath: string | null;
  supported: boolean;
}
/**
 * A speaker of a meeting: found by diarization, or added by hand.
 */
export interface MeetingSpeaker {
  meetingSpeakerId: number;
  boundProfileId: number | null;
  bindingSource: 'auto' | 'manual';
  displayName: string;
  description: string;
  placeholderLabel: string;
  sourceClusterKey: string | null;
  segmentCount: number;
  totalDurationSeconds: number;
  displayOrder: number;
  colorToken: string;
  previewStartSeconds: number | null;
  previewEndSeconds: number | null;
  previewAvailable: boolean;
  sampleQuote: string | null;
}
export interface AudioOutputInfo {
  device_name: string;
  is_bluetooth: boolean;
  sample_rate: number | null;
  device_type: string;
}
export interface AnthropicModel {
  id: string;
  display_name: string | null;
}
export interface AudioDevice {
  name: string;
  device_type: 'Input' | 'Output';
}
export interface AudioPlayerConfig {
  enabled: boolean;
}
/**
 * The custom-words record as stored (or the default one).
 */
export interface CustomWordsConfig {
  enabled: boolean;
  /**
   * null for a stored value no f32 can hold.
   */
  matching_threshold: number | null;
  words: CustomWord[];
}
export interface CustomWord {
  word: string;
  category: string | null;
  threshold: number | null;
}
export interface FeatureDiscoveryState {
  pillConfigured: boolean;
  autoStartConfigured: boolean;
  autoStopConfigured: boolean;
  recordingsLocationConfigured: boolean;
  whatsNewSeenVersion: string;
  whatsNewDismissedVersion: string;
}
export interface GlobalShortcutConfig {
  enabled: boolean;
  custom_shortcut: string | null;
  floating_button_position: FloatingButtonPosition;
  pill_position_pt: PillPosition | null;
  /**
   * null: the pill follows `enabled`.
   */
  pill_enabled: boolean | null;
}
export interface FloatingButtonPosition {
  vertical: string;
  horizontal: string;
}
export interface PillPosition {
  x: number;
  y: number;
}
export interface GroqModel {
  id: string;
  owned_by: string | null;
}
export interface HeldAudio {
  meeting_id: string;
  notice: RecordingNotice;
}
export interface RecordingNotice {
  code: string;
  severity: 'info' | 'warn' | 'error';
  track: Side | null;
  reason: string;
  detail: string | null;
}
export interface InitialPromptConfig {
  enabled: boolean;
  default_prompt: string;
}
export interface IntegrationsSnapshot {
  api: ApiState;
  doors: Doors;
  consumers: Consumer[];
  approvals: PendingApproval[];
  history: DoorEvent[];
  generation: number;
}
export interface ApiState {
  enabled: boolean;
  running: boolean;
  persistFailed: boolean;
  failure: ApiFailure | null;
  undo: UndoToken | null;
}
export interface ApiFailure {
  code: 'port_in_use' | 'tls_cert' | 'db' | 'other';
  message: string;
  retryable: boolean;
}
export interface UndoToken {
  token: string;
  expiresAt: string;
}
export interface Doors {
  loopback: LoopbackDoor;
  webhooks: WebhooksDoor;
  lan: LanDoor;
  deeplinks: DeeplinksDoor;
}
export interface LoopbackDoor {
  port: number;
  open: boolean;
  holders: ConsumerRef[];
}
export interface ConsumerRef {
  id: string;
  name: string;
  kind: ConsumerKind;
}
export interface WebhooksDoor {
  enabled: boolean;
  manualOff: boolean;
  open: boolean;
  holders: ConsumerRef[];
  localTargets: string[];
}
export interface LanDoor {
  enabled: boolean;
  bound: boolean;
  manualOff: boolean;
  open: boolean;
  holders: ConsumerRef[];
  tlsPort: number;
  certFingerprintSha256: string | null;
  pairingWindow: PairingWindow | null;
}
export interface PairingWindow {
  code: string | null;
  expiresAt: string;
  host: string | null;
}
export interface DeeplinksDoor {
  enabled: boolean;
}
export interface PendingApproval {
  id: string;
  kind: 'device' | 'webhook';
  consumerId: string | null;
  who: string;
  what: string;
  requestedScopes: Scope[];
  peerIp: string | null;
  createdAt: string;
  expiresAt: string | null;
}
export interface DoorEvent {
  at: string;
  door: 'api' | 'loopback' | 'webhooks' | 'lan';
  opened: boolean;
  actor: 'you' | 'consumer' | 'system';
  consumerId: string | null;
  text: string;
}
export interface MeetingDetectionConfig {
  enabled: boolean;
  ignored_apps: string[];
  check_interval_seconds: number;
  show_notifications: boolean;
  auto_record_start_enabled: boolean;
  auto_record_end_enabled: boolean;
  auto_record_start_delay_seconds: number;
  auto_record_end_delay_seconds: number;
}
export interface DetectionHealth {
  degraded: boolean;
  consecutive_failures: number;
}
export interface MeetingSpeakers {
  hasSpeakerDiarization: boolean;
  speakers: MeetingSpeaker[];
}
export interface NotificationSettings {
  recording_notifications: boolean;
  time_based_reminders: boolean;
  meeting_reminders: boolean;
  respect_do_not_disturb: boolean;
  notification_sound: boolean;
  system_permission_granted: boolean;
  consent_given: boolean;
  manual_dnd_mode: boolean;
  notification_preferences: NotificationPreferences;
}
export interface NotificationPreferences {
  show_recording_started: boolean;
  show_recording_stopped: boolean;
  show_recording_paused: boolean;
  show_recording_resumed: boolean;
  show_transcription_complete: boolean;
  show_meeting_reminders: boolean;
  show_system_errors: boolean;
  meeting_reminder_minutes: number[];
}
export interface NotificationStats {
  consent_given: boolean;
  system_permission_granted: boolean;
  manual_dnd_active: boolean;
  system_dnd_active: boolean;
  recording_notifications_enabled: boolean;
  meeting_reminders_enabled: boolean;
}
export interface OllamaModel {
  name: string;
  id: string;
  size: string;
  modified: string;
}
/**
 * current_step: 1-based, in the order of completed_steps.
 */
export interface OnboardingStatus {
  version: string;
  completed: boolean;
  current_step: number;
  completed_steps: CompletedSteps;
  step_data: StepData;
  last_updated: string;
}
export interface CompletedSteps {
  welcome: boolean;
  permissions: boolean;
  llm_choice: boolean;
  ollama_setup: boolean;
  model_download: boolean;
  completion: boolean;
  zyle_features: boolean;
  all_set: boolean;
}
export interface StepData {
  llm_choice: string | null;
  ollama_installed: boolean;
  permissions: PermissionsRecord;
}
/**
 * Each "not_determined", "granted", "denied", ... as the page saved it (the backend keeps what it is given).
 */
export interface PermissionsRecord {
  microphone?: string;
  systemAudio?: string;
  screenRecording?: string;
}
export interface OpenAIModel {
  id: string;
}
export interface OpenRouterModel {
  id: string;
  name: string;
  context_length: number | null;
  prompt_price: string | null;
  completion_price: string | null;
}
export interface ProcessingStatus {
  total_chunks: number;
  pending_chunks: number;
  processing_chunks: number;
  completed_chunks: number;
  failed_chunks: number;
  retry_queue_size: number;
  is_paused: boolean;
  is_stopped: boolean;
}
/**
 * Whether the pill can be hidden from screen captures; here always "unsupported" with its reason.
 */
export interface PillCaptureStatus {
  status: string;
  reason?: string;
}
export interface ProviderPreset {
  name: string;
  displayName: string;
  providerType: string;
  defaultBaseUrl?: string;
  defaultModel: string;
  preferredSampleRate: number;
  requiresApiKey: boolean;
  requiresBaseUrl: boolean;
  supportsInterimResults: boolean;
  supportsDiarization: boolean;
  availableModels: string[];
}
/**
 * The stored record, which the page saves back whole.
 */
export interface RecordingPreferences {
  save_folder: string;
  recordings_root: string;
  auto_save: boolean;
  file_format: string;
  preferred_mic_device: string | null;
  preferred_system_device: string | null;
  system_audio_backend: string | null;
  audio_retention_days: number | null;
  retention_mode: 'audio_only' | 'whole_meeting';
  retention_ack: string | null;
}
/**
 * The running recording, durations in seconds.
 */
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
export interface RecordingsLocationInfo {
  path: string;
  totalSizeBytes: number;
  freeSpaceBytes: number | null;
}
export interface ResolvedSpeakerLabels {
  enabled: boolean;
  host_label: string;
  guest_label: string;
}
/**
 * needsPreview: the retention is set and its preview not yet confirmed for these days and this mode.
 */
export interface RetentionConfig {
  enabledDays: number | null;
  mode: 'audio_only' | 'whole_meeting';
  needsPreview: boolean;
}
export interface SpeakerDiarizationConfig {
  enabled: boolean;
}
export interface SpeakerDiarizationEffectiveConfig {
  preferenceEnabled: boolean;
  effectivelyEnabled: boolean;
  /**
   * Whether the settings file exists.
   */
  configured: boolean;
}
export interface SpeakerPreviewClip {
  audioPath: string;
  startSeconds: number;
  endSeconds: number;
}
export interface SpeakerIdentificationConfig {
  enabled: boolean;
  detection_method: string;
  host_label: string;
  guest_label: string;
  /**
   * null for a stored value no f32 can hold.
   */
  rms_hysteresis: number | null;
}
export interface SpeakerReviewState {
  reviewKey: string | null;
  reviewed: boolean;
  speakerCount: number;
}
export interface SystemResources {
  available_memory_mb: number;
  cpu_cores: number;
  cpu_temperature_celsius: number | null;
  cpu_usage_percent: number;
  memory_used_percent: number;
  total_memory_mb: number;
}
export interface TranscriptGapView {
  gaps: TranscriptGap[];
  transcription: GapTranscription | null;
  dismissedAt: string | null;
}
/**
 * reason: "ended_by_user" or "timed_out" as the recording wrote it.
 */
export interface TranscriptGap {
  startS: number;
  endS: number;
  speechS: number;
  chunks: number;
  reason: string;
}
/**
 * wordTimings: whether the recording asked its engine for word timings; null when it did not record that.
 */
export interface GapTranscription {
  provider: string;
  model: string | null;
  language: string | null;
  wordTimings: boolean | null;
}
/**
 * A segment of a recording's live transcript as the recording wrote it (its folder's transcripts.json).
 */
export interface TranscriptSegment {
  id: string;
  text: string;
  audio_start_time: number;
  audio_end_time: number;
  duration: number;
  display_time: string;
  wall_clock_rfc3339: string;
  confidence: number;
  sequence_id: number;
  speaker?: string;
  words?: WordTiming[];
}
export interface TranscriptionStatus {
  chunks_in_queue: number;
  is_processing: boolean;
  last_activity_ms: number;
}
export interface VadConfig {
  enabled: boolean;
  prefill_frames: number;
  onset_frames: number;
  hangover_frames: number;
  /**
   * null for a stored value no f32 can hold.
   */
  speech_threshold: number | null;
  /**
   * null for a stored value no f32 can hold.
   */
  silence_threshold: number | null;
  redemption_time_ms: number;
}
export interface CustomModel {
  id: string;
  displayName: string;
  filename: string;
  fileSizeBytes: number;
  sourceUrl: string | null;
  isValid: boolean;
}
export interface RepoModelFile {
  filename: string;
  sizeBytes: number;
  displayName: string;
  downloadUrl: string;
  repoId: string;
}
export interface HubDirectUrl {
  type: 'DirectUrl';
  originalUrl: string;
  downloadUrl: string;
  filename: string;
  repoId: string;
  displayName: string;
}
export interface HubRepo {
  type: 'Repo';
  repoId: string;
}
export interface HubUrl {
  originalUrl: string;
  downloadUrl: string;
  filename: string;
  repoId: string;
  displayName: string;
}
export interface HalvyMeetingsImportSummary {
  imported: number;
  skipped_existing: number;
  files_copied: number;
}
/**
 * A background job as the job manager lists it (jobs_list) and announces it (job-created).
 */
export interface JobSnapshot {
  id: string;
  kind: JobKind;
  state: JobState;
  resourceClass: 'local-whisper' | 'cloud' | 'none';
  displayTitle: string;
  provider: string;
  model: string | null;
  meetingId: string | null;
  stage: string;
  progress: number | null;
  message: string | null;
  error: string | null;
  createdAt: string;
  startedAt: string | null;
  finishedAt: string | null;
  retryManifest: JobRetryManifest | null;
  supersededBy: string | null;
  isRetryable: boolean;
  origin: 'desktop' | 'agent';
  requestedSpeakerCount: number | null;
}
export interface ImportManifest {
  kind: 'import';
  sourcePath: string;
  title: string;
  language: string | null;
  model: string | null;
  provider: string | null;
}
export interface RetranscriptionManifest {
  kind: 'retranscription';
  meetingId: string;
  meetingFolderPath: string;
  language: string | null;
  model: string | null;
  provider: string | null;
  displayTitle: string | null;
  spanStartS?: number | null;
}
/**
 * One audited request; result is its HTTP status.
 */
export interface AuditRow {
  id: string;
  timestamp: string;
  tokenId: string | null;
  clientName: string | null;
  operation: string;
  resourceId: string | null;
  result: number;
}
export interface PairingSummary {
  id: string;
  client_name: string;
  requested_scopes: string[];
  status: string;
  created_at: string;
  peer_ip: string | null;
}
export interface McpGrant {
  read: boolean;
  record: boolean;
  write: boolean;
  delete: boolean;
}
export interface DetectedClient {
  id: string;
  name: string;
  installed: boolean;
  entry_present: boolean;
  token_file: string | null;
  supported: boolean;
}
export interface ParakeetModelInfo {
  name: string;
  path: string;
  size_mb: number;
  quantization: 'Int8' | 'FP32';
  speed: string;
  status: EngineModelStatus;
  description: string;
}
export interface AudioRecoveryStatus {
  status: 'success' | 'partial' | 'failed' | 'none';
  chunk_count: number;
  estimated_duration_seconds: number;
  audio_file_path: string | null;
  message: string;
}
export interface AudioFileInfo {
  path: string;
  filename: string;
  duration_seconds: number;
  size_bytes: number;
  format: string;
}
export interface ImportStarted {
  message: string;
  jobId?: string;
}
export interface RetranscriptionStarted {
  meeting_id: string;
  message: string;
  jobId?: string;
}
/**
 * The outcome of one test delivery; status is the HTTP status, null when none came back.
 */
export interface DestinationTest {
  ok: boolean;
  status: number | null;
  message: string;
}
export interface ProviderConnectionTest {
  success: boolean;
  latencyMs: number;
  error?: string;
  /**
   * On success: "{label} - model: {model}".
   */
  providerInfo?: string;
}
export interface TransferDone {
  finalDir: string;
  files: number;
  bytes: number;
}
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
export interface EventPayloads {
  'audio-levels': AudioLevelUpdate;
  'audio-server-state': AudioServerState;
  'builtin-ai-download-error': BuiltinDownloadError;
  'builtin-ai-download-progress': BuiltinDownloadProgress;
  'builtin-summary-finished': BuiltinSummaryFinished;
  'builtin-summary-started': BuiltinSummaryStarted;
  'database-initialized': DatabaseInitialized;
  'deeplink-open-meeting': DeeplinkOpenMeeting;
  'deeplink-record-request': DeeplinkRecordRequest;
  'diarization-degraded': DiarizationDegraded;
  'import-warning': ImportWarning;
  'integrations-api-state': IntegrationsApiState;
  'integrations-consumers-changed': IntegrationsConsumersChanged;
  'integrations-doors-changed': IntegrationsDoorsChanged;
  'integrations-egress-approval-request': IntegrationsEgressApprovalRequest;
  'integrations-pairing-window': IntegrationsPairingWindow;
  'job-cancelled': JobCancelledEvent;
  'job-cancelling': JobCancellingEvent;
  'job-completed': JobCompletedEvent;
  'job-created': JobSnapshot;
  'job-failed': JobFailedEvent;
  'job-paused': JobPausedEvent;
  'job-progress': JobProgressEvent;
  'job-removed': JobRemovedEvent;
  'job-resumed': JobResumedEvent;
  'meeting-created': MeetingCreated;
  'meeting-title-updated': MeetingTitleUpdated;
  'mic-device-switched': MicDeviceSwitched;
  'mic-swap-failed': MicSwapFailed;
  'model-download-complete': WhisperDownloadComplete;
  'model-download-error': WhisperDownloadError;
  'model-download-progress': WhisperDownloadProgress;
  'model-fallback': ModelFallback;
  'model-migration-error': ModelMigrationError;
  'ollama-model-download-complete': OllamaDownloadComplete;
  'ollama-model-download-error': OllamaDownloadError;
  'ollama-model-download-progress': OllamaDownloadProgress;
  'pairing-request': PairingRequest;
  'parakeet-model-download-complete': ParakeetDownloadComplete;
  'parakeet-model-download-error': ParakeetDownloadError;
  'parakeet-model-download-progress': ParakeetDownloadProgress;
  'pill-button-hover': PillButtonHover;
  'pill-hover': PillHover;
  'pill-shown': PillShown;
  'quit-blocked-by-active-work': QuitBlocked;
  'recording-error': RecordingError;
  'recording-notice': RecordingNotice;
  'recording-notice-retract': RecordingNoticeRetract;
  'recording-paused': RecordingPaused;
  'recording-resumed': RecordingResumed;
  'recording-saved': RecordingSaved;
  'recording-shutdown-progress': ShutdownProgress;
  'recording-started': RecordingStarted;
  'recording-stop-complete': RecordingStopComplete;
  'recording-stop-failed': StopFailed;
  'recording-stopped': RecordingStopped;
  'recording-track-status': TrackStatus;
  'recording-transcript-incomplete': TranscriptIncomplete;
  'recordings-cleanup-double-store': DoubleStore;
  'recordings-transfer-progress': TransferProgress;
  'speaker-id-degraded': SpeakerIdDegraded;
  'summary-completed': SummaryCompleted;
  'summary-failed': SummaryFailed;
  'summary-progress': SummaryProgress;
  'summary-updated': SummaryUpdated;
  'transcript-chunk-loss-detected': ChunkLoss;
  'transcript-update': TranscriptUpdate;
  'transcription-error': TranscriptionError;
  'transcription-timeout-error': TranscriptionTimeout;
  'transcription-warning': TranscriptionWarning;
  'tray-start-recording': TrayStartRecording;
  'tray-stop-recording': TrayStopRecording;
}
export interface AudioLevelUpdate {
  timestamp: number;
  levels: AudioLevel[];
}
export interface AudioLevel {
  device_name: string;
  device_type: 'input';
  rms_level: number;
  peak_level: number;
  is_active: boolean;
}
/**
 * Whether the local audio server serves, sent when a start of it has settled.
 */
export interface AudioServerState {
  serving: boolean;
  port: number;
  /**
   * Present when not serving: whether another program holds the port.
   */
  portInUse?: boolean;
  /**
   * Present when not serving: why the bind failed.
   */
  error?: string;
}
export interface BuiltinDownloadError {
  error: string;
  model: string;
}
/**
 * The sizes and the speed come only with status downloading.
 */
export interface BuiltinDownloadProgress {
  model: string;
  progress: number;
  status: 'downloading' | 'completed' | 'cancelled';
  downloaded_mb?: number;
  total_mb?: number;
  speed_mbps?: number;
}
export interface DiarizationDegraded {
  meetingId: string;
  reason: 'no_speakers_found' | 'artifact_write_failed' | 'partial_embedding_loss' | 'diarization_failed';
}
export interface ImportWarning {
  warning: string;
  details: string;
}
/**
 * The API's effective state; the page only reads get_integrations_snapshot again.
 */
export interface IntegrationsApiState {
  effective_enabled: boolean;
  persist_failed: boolean;
}
/**
 * Which doors are open; the page only reads get_integrations_snapshot again.
 */
export interface IntegrationsDoorsChanged {
  loopback: boolean;
  lan: boolean;
  webhooks: boolean;
}
/**
 * The approval a new webhook destination waits for; the page only reads get_integrations_snapshot again.
 */
export interface IntegrationsEgressApprovalRequest {
  id: string;
  kind: 'device' | 'webhook';
  consumerId: string | null;
  who: string;
  what: string;
  requestedScopes: Scope[];
  peerIp: string | null;
  createdAt: string;
  expiresAt: string | null;
}
export interface PairingStatusChange {
  pairing_id: string;
  status: string;
}
export interface JobCancelledEvent {
  id: string;
  kind: JobKind;
}
export interface JobCancellingEvent {
  id: string;
  kind: JobKind;
}
export interface JobCompletedEvent {
  id: string;
  kind: JobKind;
  result: JobResult;
}
export interface ImportResult {
  kind: 'import';
  meetingId: string;
  segmentsCount: number;
}
export interface RetranscriptionResult {
  kind: 'retranscription';
  meetingId: string;
  segmentsCount: number;
  speakerLabelRestoreDroppedCount: number;
  /**
   * The rows are saved but the meeting folder's files could not be written, in the words shown beside the result.
   */
  folderCopyUnwritten?: string;
}
export interface DiarizationResult {
  kind: 'diarization';
  meetingId: string;
  requestedSpeakerCount: number | null;
  speakerCount: number;
  assignedRowCount: number;
}
export interface JobFailedEvent {
  id: string;
  kind: JobKind;
  error: string;
}
export interface JobPausedEvent {
  id: string;
  kind: JobKind;
  state: JobState;
}
export interface JobProgressEvent {
  id: string;
  stage: string;
  progress: number | null;
  message: string | null;
}
export interface JobRemovedEvent {
  id: string;
}
export interface JobResumedEvent {
  id: string;
  kind: JobKind;
}
export interface MeetingCreated {
  meetingId: string;
}
export interface MeetingTitleUpdated {
  meetingId: string;
  title: string;
}
export interface MicDeviceSwitched {
  device_name: string;
}
export interface MicSwapFailed {
  error: string;
  device_name: string;
}
export interface WhisperDownloadComplete {
  modelName: string;
}
export interface WhisperDownloadError {
  error: string;
  modelName: string;
}
export interface WhisperDownloadProgress {
  modelName: string;
  progress: number;
}
export interface ModelFallback {
  actualModel: string;
  message: string;
  requestedModel: string;
}
export interface ModelMigrationError {
  error: string;
}
export interface OllamaDownloadComplete {
  modelName: string;
}
export interface OllamaDownloadError {
  modelName: string;
  error: string;
}
export interface OllamaDownloadProgress {
  modelName: string;
  progress: number;
}
/**
 * A device asks to pair; the page only reads get_integrations_snapshot again.
 */
export interface PairingRequest {
  pairing_id: string;
  client_name: string;
  requested_scopes: string[];
  peer_ip: string;
}
export interface ParakeetDownloadComplete {
  modelName: string;
}
export interface ParakeetDownloadError {
  modelName: string;
  error: string;
}
export interface ParakeetDownloadProgress {
  modelName: string;
  progress: number;
  downloaded_mb: number;
  total_mb: number;
  speed_mbps: number;
  status: 'downloading' | 'completed';
}
/**
 * A quit refused while work is in progress; transfer_kind is null unless has_transfer; held_audio names the meetings whose audio waits for room on the disk, held_audio_in_memory_s says how many seconds of it are only in memory (what quitting anyway loses; 0 when all of it is on the disk), and held_audio_rebuilt whether the next launch rebuilds the rest of it from the disk.
 */
export interface QuitBlocked {
  has_recording: boolean;
  active_job_count: number;
  has_transfer: boolean;
  transfer_kind: 'transfer' | 'delete_all' | 'retention' | 'import' | 'other' | null;
  held_audio: string[];
  held_audio_in_memory_s: number;
  held_audio_rebuilt: boolean;
}
export interface RecordingError {
  meetingId: string | null;
  message: string;
}
export interface RecordingNoticeRetract {
  code: string;
  track: Side | null;
}
export interface RecordingPaused {
  message: string;
}
export interface RecordingResumed {
  message: string;
}
/**
 * A stopped meeting's audio written to its folder (at the stop, or later by a save held until the disk had room).
 */
export interface RecordingSaved {
  audio_file: string;
  meeting_folder: string | null;
  meeting_name: string | null;
  transcript_file: string | null;
}
/**
 * The drain's ticks (stage "processing_transcripts") also carry the seconds waited.
 */
export interface ShutdownProgress {
  stage: string;
  message: string;
  progress: number;
  detailed?: boolean;
  elapsed_seconds?: number;
}
/**
 * start_time: Unix milliseconds.
 */
export interface RecordingStarted {
  meetingId: string | null;
  message: string;
  devices: string[];
  workers: number;
  start_time: number;
}
export interface StopFailed {
  message: string;
  still_recording: boolean;
}
export interface RecordingStopped {
  message: string;
  folder_path: string | null;
  meeting_name: string | null;
  snapshot_diarization: boolean;
  audio_save: 'saved' | 'partial' | 'not_saved' | 'off';
}
export interface TrackStatus {
  track: Side;
  state: 'restarting' | 'recovered' | 'failed';
  reason: string;
  gap_ms: number | null;
}
export interface TranscriptIncomplete {
  meetingId: string | null;
  incompleteChunks: number;
}
export interface DoubleStore {
  path: string;
}
export interface SpeakerIdDegraded {
  at_timestamp: string;
  channel: Side;
  reason: 'channel_mode_unavailable' | 'aec_reference_starved';
}
/**
 * regenerationFailed: a new run failed and the summary before it was kept.
 */
export interface SummaryCompleted {
  meetingId: string;
  regenerationFailed?: true;
}
export interface SummaryFailed {
  meetingId: string;
  failureReason?: string;
}
export interface SummaryProgress {
  meetingId: string;
  processId: string;
  current: number;
  total: number;
}
export interface SummaryUpdated {
  meetingId: string;
}
export interface ChunkLoss {
  chunks_completed: number;
  chunks_lost: number;
  chunks_queued: number;
  message: string;
}
/**
 * A stretch of live transcript; speaker is the side it was heard on, when known.
 */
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
  speaker?: Side;
  word_timestamps?: WordTiming[];
}
export interface TranscriptionError {
  actionable: boolean;
  error: string;
  userMessage: string;
}
export interface TranscriptionTimeout {
  message: string;
}
