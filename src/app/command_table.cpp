/*
 * Lists the application's commands and builds the table of handlers for them. COMMANDS gives a
 * name, an area and a mode per command; build_command_table() first adds an entry for each row
 * that only answers an error, then replaces these with the handlers that area_handlers() gathers
 * from the modules, and last with the caller's overrides. A row that no handler covers therefore
 * still answers, with COMMAND_NOT_AVAILABLE. Modules that need something from one another, such as
 * the speaker review and the job table, are joined here by passing functions in.
 */
#include "app/command_table.h"

#include <array>

#include "analytics/commands.h"
#include "analytics/product_notify.h"
#include "api/commands.h"
#include "api/connection_commands.h"
#include "api/delete_commands.h"
#include "api/settings_commands.h"
#include "api/transcript_commands.h"
#include "app/audio_file_server.h"
#include "app/cache_commands.h"
#include "app/config_command_entries.h"
#include "app/device_commands.h"
#include "app/diagnostics_commands.h"
#include "app/engine_bindings.h"
#include "app/file_commands.h"
#include "app/neighbours.h"
#include "app/recording_commands.h"
#include "app/recording_neighbours_binding.h"
#include "audio/commands.h"
#include "speech/presets.h"
#include "transcription/providers/registry.h"
#include "config/recording_preferences.h"
#include "database/database_location_commands.h"
#include "database/free_edition_checks.h"
#include "database/free_edition_import.h"
#include "database/legacy_import.h"
#include "diarization/commands.h"
#include "diarization/review_commands.h"
#include "gateway/commands.h"
#include "import/commands.h"
#include "llm/anthropic.h"
#include "llm/commands.h"
#include "llm/groq.h"
#include "llm/openai.h"
#include "llm/openrouter.h"
#include "llm/client.h"
#include "notifications/commands.h"
#include "parakeet_engine/commands.h"
#include "recordings/commands.h"
#include "retranscription/commands.h"
#include "summary/commands.h"
#include "detection/commands.h"
#include "jobs/commands.h"
#include "desktop/commands.h"
#include "app/logging.h"
#include "jobs/manager.h"
#include "parakeet_engine/download_commands.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/parallel_commands.h"

namespace corvane::app {
namespace {

using shell::CommandMode;
// Short names that keep the rows below readable. Inside this namespace a bare Task is therefore
// the command mode; the coroutine type has to be written shell::Task, as the prompt reset in
// area_handlers() does.
constexpr CommandMode Task = CommandMode::Task;
constexpr CommandMode Immediate = CommandMode::Immediate;

// A row reads name, area, mode. std::to_array takes the length from the rows, so there is no count
// to keep in step. A new command needs a row here and an entry of the same name from
// area_handlers() or the overrides; with the row alone, a call answers COMMAND_NOT_AVAILABLE. Area
// and mode here serve command_infos() and the not-available entry, while a handler's entry states
// its own: "clear_llm_models_cache" is Immediate and area 1 both here and in cache_commands().
// Area numbers are labels rather than positions: 4 is followed by 6, and 10 by 12.
constexpr auto COMMANDS = std::to_array<CommandInfo>({
    // 1. Application core
    {"is_recording", 1, Task},
    {"start_recording_with_devices", 1, Task},
    {"start_recording_with_devices_and_meeting", 1, Task},
    {"get_transcription_status", 1, Immediate},
    {"start_audio_streaming_server", 1, Task},
    {"get_audio_devices", 1, Task},
    {"trigger_microphone_permission", 1, Task},
    {"start_audio_level_monitoring", 1, Task},
    {"stop_audio_level_monitoring", 1, Task},
    {"is_audio_level_monitoring", 1, Task},
    {"get_language_preference", 1, Task},
    {"set_language_preference", 1, Task},
    {"open_system_settings", 1, Task},
    {"save_binary_file", 1, Task},
    {"save_text_file", 1, Task},
    {"get_unique_file_path", 1, Immediate},
    {"read_audio_file", 1, Task},
    {"log_update_check", 1, Immediate},
    {"clear_llm_models_cache", 1, Immediate},
    {"clear_provider_models_cache", 1, Immediate},
    // 2. Configuration and preferences
    {"select_recording_folder", 2, Task},
    {"open_recordings_folder", 2, Task},
    {"get_default_recordings_folder_path", 2, Task},
    {"get_recording_preferences", 2, Task},
    {"set_recording_preferences", 2, Task},
    {"get_custom_words_config", 2, Task},
    {"save_custom_words_config", 2, Task},
    {"get_initial_prompt_config", 2, Task},
    {"save_initial_prompt_config", 2, Task},
    {"get_speaker_diarization_config", 2, Task},
    {"save_speaker_diarization_config", 2, Task},
    {"get_speaker_diarization_effective_config", 2, Task},
    {"get_speaker_identification_config", 2, Task},
    {"save_speaker_identification_config", 2, Task},
    {"get_meeting_speaker_labels", 2, Task},
    {"save_meeting_speaker_labels", 2, Task},
    {"get_resolved_speaker_labels", 2, Task},
    {"get_vad_config", 2, Task},
    {"save_vad_config", 2, Task},
    {"get_audio_player_config", 2, Task},
    {"save_audio_player_config", 2, Task},
    {"get_global_shortcut_config", 2, Task},
    {"save_global_shortcut_config", 2, Task},
    {"get_pill_enabled", 2, Task},
    {"set_pill_enabled", 2, Task},
    {"get_feature_discovery_state", 2, Task},
    {"mark_whats_new_seen", 2, Task},
    {"mark_whats_new_dismissed", 2, Task},
    {"mark_feature_chosen", 2, Task},
    {"get_transcript_gaps", 2, Task},
    {"dismiss_transcript_gap", 2, Task},
    // 3. Database and repositories
    {"check_first_launch", 3, Task},
    {"check_halvy_edition_database", 3, Task},
    {"check_halvy_edition_models", 3, Task},
    {"check_homebrew_database", 3, Task},
    {"detect_legacy_database", 3, Task},
    {"get_database_directory", 3, Task},
    {"get_halvy_edition_database_path", 3, Task},
    {"import_and_initialize_database", 3, Task},
    {"import_halvy_edition_meetings", 3, Task},
    {"initialize_fresh_database", 3, Task},
    {"open_database_folder", 3, Task},
    {"select_legacy_database_path", 3, Task},
    // 4. Audio capture and devices
    {"check_screen_recording_permission_command", 4, Task},
    {"check_system_audio_permissions_command", 4, Task},
    {"get_active_audio_output", 4, Task},
    {"get_system_audio_monitoring_status", 4, Task},
    {"get_system_audio_permission", 4, Task},
    {"list_system_audio_devices_command", 4, Task},
    {"request_screen_recording_permission_command", 4, Task},
    {"start_system_audio_capture_command", 4, Task},
    {"start_system_audio_monitoring", 4, Task},
    {"stop_system_audio_monitoring", 4, Task},
    {"trigger_system_audio_permission_command", 4, Task},
    // 6. Recording session control
    {"can_install_update", 6, Immediate},
    {"end_transcription_drain", 6, Task},
    {"get_meeting_folder_path", 6, Task},
    {"get_meeting_folder_path_from_metadata", 6, Task},
    {"get_held_audio", 6, Task},
    {"get_recording_meeting_id", 6, Task},
    {"get_recording_meeting_name", 6, Task},
    {"get_recording_state", 6, Task},
    {"is_recording_paused", 6, Task},
    {"pause_recording", 6, Task},
    {"resume_recording", 6, Task},
    {"set_recording_meeting_name", 6, Task},
    {"start_recording", 6, Task},
    {"stop_recording", 6, Task},
    // 7. Meeting folder writing
    {"get_transcript_history", 7, Task},
    {"read_saved_transcripts", 7, Task},
    {"recover_audio_from_checkpoints", 7, Task},
    // 8. Transcription engines and live transcription
    {"get_provider_presets", 8, Immediate},
    {"list_transcription_models", 8, Task},
    {"test_transcription_provider", 8, Task},
    // 9. Whisper engine
    {"calculate_optimal_workers", 9, Task},
    {"check_resource_constraints", 9, Task},
    {"get_parallel_processing_status", 9, Task},
    {"get_system_resources", 9, Task},
    {"hf_add_custom_model", 9, Task},
    {"hf_cancel_download", 9, Task},
    {"hf_get_custom_models", 9, Task},
    {"hf_list_repo_models", 9, Task},
    {"hf_parse_input", 9, Task},
    {"hf_remove_custom_model", 9, Task},
    {"hf_validate_url", 9, Task},
    {"initialize_parallel_processor", 9, Task},
    {"open_models_folder", 9, Task},
    {"pause_parallel_processing", 9, Task},
    {"prepare_audio_chunks", 9, Task},
    {"resume_parallel_processing", 9, Task},
    {"start_parallel_processing", 9, Task},
    {"stop_parallel_processing", 9, Task},
    {"test_parallel_processing_setup", 9, Task},
    {"whisper_cancel_download", 9, Task},
    {"whisper_delete_corrupted_model", 9, Task},
    {"whisper_download_model", 9, Task},
    {"whisper_get_available_models", 9, Task},
    {"whisper_get_current_model", 9, Task},
    {"whisper_get_models_directory", 9, Task},
    {"whisper_has_available_models", 9, Task},
    {"whisper_init", 9, Task},
    {"whisper_is_model_loaded", 9, Task},
    {"whisper_load_model", 9, Task},
    {"whisper_transcribe_audio", 9, Task},
    {"whisper_validate_model_ready", 9, Task},
    // 10. Parakeet engine
    {"open_parakeet_models_folder", 10, Task},
    {"parakeet_cancel_download", 10, Task},
    {"parakeet_delete_corrupted_model", 10, Task},
    {"parakeet_download_model", 10, Task},
    {"parakeet_get_available_models", 10, Task},
    {"parakeet_get_current_model", 10, Task},
    {"parakeet_get_models_directory", 10, Task},
    {"parakeet_has_available_models", 10, Task},
    {"parakeet_init", 10, Task},
    {"parakeet_is_model_loaded", 10, Task},
    {"parakeet_load_model", 10, Task},
    {"parakeet_retry_download", 10, Task},
    {"parakeet_transcribe_audio", 10, Task},
    {"parakeet_validate_model_ready", 10, Task},
    // 12. Meetings API for the interface
    {"api_delete_all_recordings", 12, Task},
    {"api_delete_api_key", 12, Task},
    {"api_delete_meeting", 12, Task},
    {"api_dismiss_interrupted_notice", 12, Task},
    {"api_get_api_key", 12, Task},
    {"api_get_custom_openai_config", 12, Task},
    {"api_get_meeting", 12, Task},
    {"api_get_meeting_audio_path", 12, Task},
    {"api_get_meeting_degradation_rate", 12, Task},
    {"api_get_meeting_folder_path", 12, Task},
    {"api_get_meetings", 12, Task},
    {"api_get_model_config", 12, Task},
    {"api_get_profile", 12, Task},
    {"api_get_transcript_api_key", 12, Task},
    {"api_get_transcript_config", 12, Task},
    {"api_get_usage_stats", 12, Task},
    {"api_recover_missing_transcripts", 12, Task},
    {"api_save_custom_openai_config", 12, Task},
    {"api_save_meeting_title", 12, Task},
    {"api_save_model_config", 12, Task},
    {"api_save_profile", 12, Task},
    {"api_save_transcript", 12, Task},
    {"api_save_transcript_config", 12, Task},
    {"api_search_transcripts", 12, Task},
    {"api_test_custom_openai_connection", 12, Task},
    {"api_update_profile", 12, Task},
    {"api_update_transcript_segments", 12, Task},
    {"api_update_transcript_speaker_segments", 12, Task},
    {"debug_backend_connection", 12, Task},
    {"open_external_url", 12, Task},
    {"open_meeting_folder", 12, Task},
    {"test_backend_connection", 12, Task},
    // 14. Diarization service
    {"apply_meeting_speaker_tags", 14, Task},
    {"cancel_diarization", 14, Task},
    {"commit_meeting_speaker_changes", 14, Task},
    {"create_meeting_speaker", 14, Task},
    {"discard_staged_diarization_result_for_folder", 14, Task},
    {"get_meeting_speakers", 14, Task},
    {"get_speaker_group_preview_clip", 14, Task},
    {"get_speaker_review_state", 14, Task},
    {"mark_speaker_reviewed", 14, Task},
    {"run_diarization", 14, Task},
    {"set_segment_speaker", 14, Task},
    // 15. Summary pipeline
    {"api_cancel_summary", 15, Task},
    {"api_delete_custom_template", 15, Task},
    {"api_export_template", 15, Task},
    {"api_get_summary", 15, Task},
    {"api_get_template_details", 15, Task},
    {"api_import_template", 15, Task},
    {"api_list_templates", 15, Task},
    {"api_process_transcript", 15, Task},
    {"api_save_custom_template", 15, Task},
    {"api_save_meeting_summary", 15, Task},
    {"api_validate_template", 15, Task},
    {"is_builtin_summary_generating_command", 15, Immediate},
    // 16. Language-model provider catalogues
    {"delete_ollama_model", 16, Task},
    {"get_anthropic_models", 16, Task},
    {"get_groq_models", 16, Task},
    {"get_ollama_model_context", 16, Task},
    {"get_ollama_models", 16, Task},
    {"get_openai_models", 16, Task},
    {"get_openrouter_models", 16, Task},
    {"pull_ollama_model", 16, Task},
    // 17. Local language-model engine
    {"builtin_ai_cancel_download", 17, Task},
    {"builtin_ai_delete_model", 17, Task},
    {"builtin_ai_download_model", 17, Task},
    {"builtin_ai_get_available_summary_model", 17, Task},
    {"builtin_ai_get_model_info", 17, Task},
    {"builtin_ai_get_recommended_model", 17, Task},
    {"builtin_ai_is_model_ready", 17, Task},
    {"builtin_ai_list_models", 17, Task},
    // 18. Job system
    {"jobs_cancel", 18, Task},
    {"jobs_cancel_and_wait", 18, Task},
    {"jobs_clear_completed", 18, Task},
    {"jobs_dismiss", 18, Task},
    {"jobs_force_remove", 18, Task},
    {"jobs_has_local_whisper_active", 18, Task},
    {"jobs_list", 18, Task},
    {"jobs_pause", 18, Task},
    {"jobs_pause_all_pausable", 18, Task},
    {"jobs_pause_all_pausable_and_wait", 18, Task},
    {"jobs_reconcile_orphans", 18, Task},
    {"jobs_resume", 18, Task},
    {"jobs_resume_ids", 18, Task},
    {"jobs_retry", 18, Task},
    {"jobs_retry_diarization", 18, Task},
    {"jobs_submit_diarization", 18, Task},
    {"jobs_submit_diarization_rerun", 18, Task},
    // 19. Retranscription
    {"start_retranscription_command", 19, Task},
    // 20. Audio import, decoding and encoding
    {"select_and_validate_audio_command", 20, Task},
    {"start_import_audio_command", 20, Task},
    {"validate_audio_file_command", 20, Task},
    // 21. Recordings location and transfer
    {"compute_retention_preview_command", 21, Task},
    {"confirm_retention_sweep", 21, Task},
    {"get_recordings_location_info", 21, Task},
    {"get_retention_config", 21, Task},
    {"set_retention_config", 21, Task},
    {"transfer_recordings", 21, Task},
    // 23. Gateway authentication and pairing
    {"approve_pairing", 23, Task},
    {"create_app_key", 23, Task},
    {"deny_pairing", 23, Task},
    {"list_pending_pairings", 23, Task},
    // 26. Gateway events, waits and webhooks
    {"test_destination", 26, Task},
    // 27. Gateway integrations and settings
    {"close_pairing_window", 27, Task},
    {"decide_destination", 27, Task},
    {"deeplink_drain_launch_links", 27, Immediate},
    {"delete_consumer", 27, Task},
    {"get_gateway_config", 27, Immediate},
    {"get_integrations_snapshot", 27, Task},
    {"list_audit_recent", 27, Task},
    {"mcp_client_grant", 27, Task},
    {"mcp_detect_clients", 27, Task},
    {"mcp_install", 27, Task},
    {"mcp_uninstall", 27, Task},
    {"open_pairing_window", 27, Task},
    {"restart_integrations_engine", 27, Task},
    {"revoke_consumer", 27, Task},
    {"set_api_enabled", 27, Task},
    {"set_consumer_enabled", 27, Task},
    {"set_deeplink_enabled", 27, Task},
    {"set_door_off", 27, Task},
    {"set_lan_enabled", 27, Task},
    {"set_webhook_local_targets", 27, Task},
    {"set_webhooks_enabled", 27, Task},
    {"undo_integrations_change", 27, Task},
    {"update_key_grants", 27, Task},
    // 30. Notifications
    {"clear_notifications", 30, Task},
    {"get_notification_settings", 30, Task},
    {"get_notification_stats", 30, Task},
    {"get_system_dnd_status", 30, Task},
    {"initialize_notification_manager_manual", 30, Task},
    {"is_dnd_active", 30, Task},
    {"is_notification_system_ready", 30, Task},
    {"request_notification_permission", 30, Task},
    {"send_product_notification", 30, Task},
    {"set_manual_dnd", 30, Task},
    {"set_notification_consent", 30, Task},
    {"set_notification_settings", 30, Task},
    {"show_notification", 30, Task},
    {"show_test_notification", 30, Task},
    {"test_notification_with_auto_consent", 30, Task},
    // 31. Meeting detection
    {"check_mic_usage_now", 31, Task},
    {"get_meeting_detection_config", 31, Task},
    {"get_meeting_detection_health", 31, Task},
    {"is_meeting_detection_active", 31, Task},
    {"save_meeting_detection_config", 31, Task},
    {"start_meeting_detection", 31, Task},
    {"stop_meeting_detection", 31, Task},
    {"test_meeting_detection", 31, Task},
    // 32. Product analytics
    {"disable_analytics", 32, Task},
    {"end_analytics_session", 32, Task},
    {"identify_user", 32, Task},
    {"init_analytics", 32, Task},
    {"is_analytics_enabled", 32, Task},
    {"is_analytics_session_active", 32, Task},
    {"start_analytics_session", 32, Task},
    {"track_analytics_disabled", 32, Task},
    {"track_analytics_enabled", 32, Task},
    {"track_analytics_transparency_viewed", 32, Task},
    {"track_app_updated", 32, Task},
    {"track_custom_prompt_used", 32, Task},
    {"track_daily_active_user", 32, Task},
    {"track_event", 32, Task},
    {"track_feature_used", 32, Task},
    {"track_meeting_deleted", 32, Task},
    {"track_meeting_ended", 32, Task},
    {"track_meeting_started", 32, Task},
    {"track_model_changed", 32, Task},
    {"track_recording_started", 32, Task},
    {"track_recording_stopped", 32, Task},
    {"track_settings_changed", 32, Task},
    {"track_summary_generation_completed", 32, Task},
    {"track_summary_generation_started", 32, Task},
    {"track_summary_regenerated", 32, Task},
    {"track_user_first_launch", 32, Task},
    // 33. Desktop shell integration
    {"complete_onboarding", 33, Task},
    {"force_quit_app", 33, Task},
    {"get_default_shortcut", 33, Task},
    {"get_onboarding_status", 33, Task},
    {"get_pill_capture_status", 33, Task},
    {"hide_console", 33, Immediate},
    {"hide_recording_overlay", 33, Task},
    {"is_shortcut_registered", 33, Task},
    {"overlay_open_finish_now", 33, Task},
    {"overlay_pause_recording", 33, Task},
    {"overlay_resume_recording", 33, Task},
    {"overlay_set_cursor_regions", 33, Task},
    {"overlay_start_drag", 33, Task},
    {"overlay_stop_recording", 33, Task},
    {"register_global_shortcut", 33, Task},
    {"reset_onboarding_status_cmd", 33, Task},
    {"save_onboarding_status_cmd", 33, Task},
    {"set_overlay_expanded", 33, Task},
    {"show_console", 33, Immediate},
    {"show_recording_overlay", 33, Task},
    {"toggle_console", 33, Immediate},
    {"unregister_global_shortcut", 33, Task},
    {"update_tray_for_onboarding", 33, Task},
});

// The review reads the job system's kinds and states by their order.
static_assert(static_cast<int>(jobs::JobKind::Retranscription) == static_cast<int>(diarization::JobKind::Retranscription));
// With the check above, this pins the two job kinds that must mean the same on both sides. If an
// enumerator were put ahead of Diarization in only one of the two enums, the numbers would differ
// by one and the build would stop here, instead of review_job_table() turning one kind into
// another at run time.
static_assert(static_cast<int>(jobs::JobKind::Diarization) == static_cast<int>(diarization::JobKind::Diarization));
// The states are compared at Cancelling and Cancelled. Whoever reorders or extends either JobState
// has to change the other in the same way, because the cast in review_job_table() carries the bare
// number across and looks at no names.
static_assert(static_cast<int>(jobs::JobState::Cancelling) == static_cast<int>(diarization::JobState::Cancelling));
static_assert(static_cast<int>(jobs::JobState::Cancelled) == static_cast<int>(diarization::JobState::Cancelled));

// The job manager's table as the speaker review's commit reads it (a pending retranscription holds the commit
// back); empty before the manager is registered. Called on a blocking worker.
std::vector<diarization::JobTableEntry> review_job_table(shell::Shell& shell) {
  // Stays empty both when no manager is registered and when its table holds no jobs, so the caller
  // cannot tell the two apart; in either case the review finds nothing pending.
  std::vector<diarization::JobTableEntry> out;
  auto manager = shell.state().try_get<jobs::JobManager>();
  // The commands are built without a job manager at hand, so it is looked up on each call. A
  // manager registered after the table was built is found the next time the review asks.
  if (!manager) return out;
  // Copies the table row by row in the manager's order, without filtering: finished and cancelled
  // jobs that are still listed go across too, and so do jobs of other meetings. Choosing the ones
  // that matter is left to the review, which gets the meeting id and the state for it.
  for (const auto& job : manager->table_blocking()) {
    // Both casts go from one enum to the other by number. A retranscription being cancelled, for
    // example, arrives as diarization::JobKind::Retranscription with
    // diarization::JobState::Cancelling, because the static_asserts above hold those numbers
    // equal. Only kind, meeting and state are handed over, so the review depends on its own small
    // type and not on the job system's.
    out.push_back({.kind = static_cast<diarization::JobKind>(job.kind),
                   .meeting_id = job.meeting_id,
                   .state = static_cast<diarization::JobState>(job.state)});
  }
  return out;
}

// Makes the entry that a command has until a real handler takes its place. It keeps the row's
// name, mode and area, so the command is known to the table from the first pass on, and a caller
// gets a defined error for it. Mind the order of the arguments: shell::command() takes the mode
// before the area, while a row in COMMANDS has the area first.
shell::CommandEntry not_available(const CommandInfo& info) {
  // The handler captures nothing, so it does not refer back to the row. It declares no arguments
  // either, and its result is the same error whatever the command. The return type is spelled out
  // so that the value from util::fail() is converted to a util::Status.
  return shell::command(std::string(info.name), info.mode, info.area,
                        []() -> util::Status { return util::fail(std::string(COMMAND_NOT_AVAILABLE)); });
}

}  // namespace

// The span points at the constant array, which exists for the whole run, so callers may keep it.
// It shows the rows as written, in their order, and needs no built table; it does not tell whether
// a command has a real handler or only the not-available entry.
std::span<const CommandInfo> command_infos() { return COMMANDS; }

// Collects the entries of all modules into one list, for build_command_table() to put over the
// not-available ones. The order of the calls is not the order of the areas; it can matter only if
// two modules bring an entry of the same name, since the replacements are made in list order. Some
// modules get dependencies here. The recording ones come from three functions that are called now,
// while the list is built; hooks such as the helper handover and review_job_table are only stored,
// and do their work when a command calls them.
std::vector<shell::CommandEntry> area_handlers() {
  std::vector<shell::CommandEntry> handlers;
  // Takes a module's list by value, so the temporary that the module returns is moved in, and its
  // entries are then moved one by one instead of being copied. The lambda holds `handlers` by
  // reference and must not outlive this function.
  auto append = [&handlers](std::vector<shell::CommandEntry> entries) {
    for (auto& e : entries) handlers.push_back(std::move(e));
  };
  // Application core.
  append(recording_commands(RecordingCommandDeps{.session = start_road_session(),
                                                 .transcription = live_transcription_counters(),
                                                 .show_started = show_started_through_neighbours()}));
  // Only the prompt reset is set here; the other members of the struct, if any, keep their
  // defaults. The hook lets the device commands reach the speech engine without including it
  // themselves.
  DeviceCommandDeps device_deps;
  // A coroutine, because the engine's reset has to be awaited. The lambda captures nothing, which
  // matters here: a coroutine reads captures through its lambda object, and that object could be
  // gone by the time the coroutine resumes. The result tells the caller whether there was an
  // engine to reset: false without one, true once the reset has finished.
  device_deps.reset_engine_prompt = []() -> shell::Task<bool> {
    // Fetched on every call and not once while the table is built, so the hook follows the engine
    // that is shared at that moment, including one created later.
    auto engine = whisper_engine::commands::shared_engine();
    // Having no engine is an ordinary outcome and not an error: there is no prompt or language to
    // reset, so the hook answers false without awaiting anything.
    if (!engine) co_return false;
    // The await comes before the answer, so a true result means that prompt and language are
    // already reset, not merely that the reset was asked for.
    co_await engine->reset_prompt_and_language();
    co_return true;
  };
  append(device_commands(std::move(device_deps)));
  append(file_commands());
  append(diagnostics_commands());
  // The functions are handed over, not called: no cache is cleared until one of the two commands
  // runs. All four members are set here, so the command for all providers reaches each of these
  // caches, in the order openai, anthropic, groq, openrouter. A further provider needs a member in
  // ModelCacheClearers, a run() call and a name branch in cache_commands() as well as a line here.
  append(cache_commands({.openai = llm::openai::clear_cache,
                         .anthropic = llm::anthropic::clear_cache,
                         .groq = llm::groq::clear_cache,
                         .openrouter = llm::openrouter::clear_cache}));
  // Adds the command only; no port is bound while the table is built. The server starts when the
  // page calls start_audio_streaming_server with a port. Following later changes of the recordings
  // root is a separate step, connect_recordings_root_to_audio_server(), which this function does
  // not take.
  append(audio_server_commands());
  // Whisper engine: the engine commands, its model files and the custom models from the hub.
  append(whisper_engine::commands::whisper_commands());
  append(whisper_engine::commands::custom_model_commands());
  // Configuration and preferences: the recordings folder and the settings files.
  append(config::recording_preferences_commands());
  append(config_file_commands());
  // Whisper engine: the parallel batch processor and the resource monitor.
  append(whisper_engine::parallel_commands::parallel_commands());
  // Audio: the system-audio commands, speaker labels and the transcript gap view, the meeting folder's
  // transcripts and recovery, and the recording session's commands.
  append(audio::commands());
  // Transcription: the provider presets, the connection test and the remote model lists.
  append(speech::provider_preset_commands());
  append(transcription::provider_registry_commands());
  // Database: onboarding, legacy and free-edition imports.
  append(database::database_location_commands());
  append(database::free_edition_check_commands());
  append(database::legacy_import_commands());
  append(database::free_edition_import_commands());
  // Parakeet engine: the slot, loading, transcription and the models folder.
  append(parakeet_engine::commands::parakeet_commands());
  append(parakeet_engine::commands::parakeet_download_commands());
  // Meetings API: the meeting list and details, the transcript search and the usage statistics.
  append(api::api_commands());
  append(api::delete_commands());
  // Meetings API: the transcript save and edits, the title, the interrupted notice and transcript recovery.
  append(api::transcript_commands());
  // Meetings API: the transcription and summary-model settings; a save hands the local helper over to its stop.
  append(api::settings_commands(
      {.helper_handover = [](shell::Shell& shell) { llm::shutdown_sidecar_gracefully(shell.runtime()); }}));
  // Meetings API: the custom OpenAI-compatible endpoint, the local backend's profile and checks, external links.
  append(api::connection_commands());
  // Summaries: the template commands.
  append(summary::template_commands());
  // Meeting detection: start, stop, probe, test and the settings.
  append(detection::detection_commands());
  // Provider catalogues: the remote model lists and the Ollama models, pulls, deletes and context sizes.
  append(llm::llm_commands());
  // Jobs: the job list and its housekeeping.
  append(jobs::job_list_commands());
  // Recordings location: the retention settings, preview and confirmed sweep.
  append(recordings::commands());
  // Diarization: the speaker review (list, manual speakers, row assignment, renames and merges, review state,
  // preview clip); a retranscription pending in the job table holds the review commit back.
  append(diarization::review_commands({.job_table = review_job_table}));
  append(jobs::job_control_commands());
  // Jobs: diarization submissions and re-runs, and the retries of diarization, import and retranscription jobs.
  append(jobs::job_submission_commands());
  // Diarization: run a meeting's diarization, cancel it.
  append(diarization::diarization_commands());
  // Import: the description of a named or chosen file.
  append(import::import_commands());
  // Retranscription: a saved meeting transcribed again as a background job.
  append(retranscription::retranscription_commands());
  // Summaries: start, read, cancel, save an edit, and whether a built-in summary runs.
  append(summary::summary_commands());
  // Notifications: the settings, the manager's state and the test toasts.
  append(notifications::notification_commands());
  // Product analytics: consent, session, identity and usage events; the product-notification relay.
  append(analytics::analytics_commands());
  append(analytics::product_notify_commands());
  // Gateway: app keys for Settings > Integrations.
  append(gateway::gateway_commands());
  // Desktop shell: the tray's onboarding refresh, the forced quit, the onboarding record and the log console.
  append(desktop::desktop_commands(current_log_file));
  // Names are not compared with COMMANDS here. A misspelt or repeated one shows up, if at all,
  // when build_command_table() hands the entry to the table.
  return handlers;
}

// Fills the table in three passes whose order matters: rows, module handlers, overrides. Take
// "clear_llm_models_cache": the first pass adds it with the not-available answer, the second puts
// the handler from cache_commands() in its place, and an override of that name would replace this
// handler in turn. The first entry that the table refuses ends the build with the table's own
// error, and the partly filled table is dropped, so a caller gets either a complete table or none.
util::Result<std::shared_ptr<shell::CommandTable>> build_command_table(std::vector<shell::CommandEntry> overrides) {
  auto table = std::make_shared<shell::CommandTable>();
  // Must come first, since the later passes only replace: each name has to be in the table before
  // a handler can take its place.
  for (const auto& info : COMMANDS) {
    if (auto added = table->add(not_available(info)); !added) return util::fail(added.error());
  }
  // Kept in a local because the loop moves the entries out; the list is of no use afterwards. Each
  // build runs area_handlers() anew, so two tables do not share the entries made for them.
  auto handlers = area_handlers();
  for (auto& entry : handlers) {
    if (auto replaced = table->replace(std::move(entry)); !replaced) return util::fail(replaced.error());
  }
  // Last, so that an entry given by the caller wins over the module's handler of the same name.
  // With an empty list the loop does nothing and the modules' handlers stand. The parameter is
  // taken by value, which lets the entries be moved into the table.
  for (auto& entry : overrides) {
    if (auto replaced = table->replace(std::move(entry)); !replaced) return util::fail(replaced.error());
  }
  // Up to this point the table is known to this function alone, so no command can be looked up in
  // it while entries are still being replaced.
  return table;
}

}  // namespace corvane::app
