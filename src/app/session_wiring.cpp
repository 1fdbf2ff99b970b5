#include "app/session_wiring.h"

#include "app/analytics_binding.h"
#include "app/crash_evidence.h"
#include "app/detection_binding.h"
#include "app/engine_bindings.h"
#include "audio/recording/heartbeat.h"
#include "audio/recordings_location/delete.h"
#include "audio/session/facade.h"
#include "audio/session/recording_manager.h"
#include "audio/session/recording_neighbours.h"
#include "audio/session/stop/stop_road.h"
#include "database/app_state.h"
#include "desktop/pill_window.h"
#include "finalize/finalize.h"
#include "finalize/folder_reading.h"
#include "finalize/transcript_rewrite.h"
#include "notifications/commands.h"
#include "database/meetings_repository.h"
#include "config/batch_abort_flags.h"
#include "config/batch_audio_slot.h"
#include "config/recording_preferences.h"
#include "database/free_edition_import.h"
#include "database/transcripts_repository.h"
#include "parakeet_engine/commands.h"
#include "whisper_engine/commands.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::app {
namespace {

// The shared Whisper engine as the batch-audio slot drives it around paused jobs.
class BatchWhisperEngine final : public config::LocalWhisperEngine {
 public:
  explicit BatchWhisperEngine(std::shared_ptr<whisper_engine::WhisperEngine> engine) : engine_(std::move(engine)) {}
  shell::Task<std::optional<std::string>> get_current_model() override { return engine_->get_current_model(); }
  shell::Task<std::optional<bool>> loaded_diarization_gate() override { return engine_->loaded_diarization_gate(); }
  shell::Task<util::Status> load_model(std::string name, std::optional<bool> diarization_gate) override {
    return engine_->load_model(std::move(name), diarization_gate);
  }
  shell::Task<void> unload_model() override { co_await engine_->unload_model(); }
  shell::Task<void> reset_transcription_state() override { return engine_->reset_transcription_state(); }

 private:
  std::shared_ptr<whisper_engine::WhisperEngine> engine_;
};
constexpr std::string_view kLogTarget = "corvane::app::session_wiring";

// The batch-audio slot's view of the session: the owner's word (its low 32 bits hold the code and both flags)
// the transfer flag, the batch jobs' flags and the shared local engines.
class OwnerBatchAudioEnvironment final : public config::IdleBatchAudioEnvironment {
 public:
  std::uint32_t phase_word() const override {
    return static_cast<std::uint32_t>(audio::session::owner().phase_word() & 0xFF);
  }
  void submit_start_failed() override { audio::session::start_released(); }
  bool transfer_in_progress() const override { return audio::session::TRANSFER_IN_PROGRESS.load(); }
  config::BatchJobFlags import_flags() const override { return config::import_job_flags(); }
  config::BatchJobFlags retranscription_flags() const override { return config::retranscription_job_flags(); }
  std::shared_ptr<config::LocalParakeetEngine> parakeet_engine() override {
    return ::corvane::parakeet_engine::commands::local_parakeet_engine();
  }
  std::shared_ptr<config::LocalWhisperEngine> whisper_engine() override {
    auto engine = ::corvane::whisper_engine::commands::shared_engine();
    if (!engine) return nullptr;
    return std::make_shared<BatchWhisperEngine>(std::move(engine));
  }
};

// What the stop's finalisation stores: the live list (the newest form of every segment the page showed, also
// those a full disk kept out of the file), then any segment only the folder's file holds. A file that cannot be
// read leaves the list alone; without a list its error stands.
util::Result<std::vector<finalize::TranscriptSegment>> segments_at_stop(
    const std::filesystem::path& folder, const std::vector<finalize::TranscriptSegment>& live) {
  auto file = finalize::read_segments(folder);
  if (!file) {
    if (live.empty()) return file;
    CZ_WARN("[FINALIZE] transcripts.json unreadable ({}); the live transcript is stored", file.error());
    return live;
  }
  if (file->size() < live.size()) {
    CZ_WARN("[FINALIZE] transcripts.json holds {} of the {} live segments; the live transcript is stored", file->size(),
            live.size());
  }
  return audio::recording::transcripts_json::union_missing_by_sequence_id(live, *file);
}

// The stop's transcript files against the rows: written again when a full disk kept segments out of them.
util::Status write_stopped_transcripts(shell::Shell& shell, const audio::session::StopFinalization& f) {
  auto app = shell.state().try_get<database::AppState>();
  if (!app || !f.folder || !f.core_finalize) return util::ok();
  auto written = finalize::write_transcripts_from_rows(app->database_manager.pool(), f.meeting_id, *f.folder);
  if (!written) return util::fail(written.error());
  return util::ok();
}

// A quit's stop before anything was captured: the meeting goes, its folder first (through the delete guard), then
// its rows, as a meeting delete removes them. A folder that cannot be removed keeps its row, so nothing is orphaned.
void discard_empty_meeting(shell::Shell& shell, const database::Pool& pool, const audio::session::StopFinalization& f) {
  if (f.folder) {
    const auto root = config::get_recordings_root(shell.stores());
    if (auto removed = audio::recordings_location::remove_meeting_tree_for_explicit_delete(*f.folder, root); !removed) {
      CZ_WARN("[FINALIZE] the empty meeting {} keeps its row: its folder was not removed ({})", f.meeting_id,
              util::redact_paths_in_text(removed.error()));
      return;
    }
  }
  auto deleted = audio::recordings_location::delete_meeting_marked(pool, f.meeting_id, std::nullopt,
                                                                   audio::session::owner().cells());
  if (!deleted) {
    CZ_WARN("[FINALIZE] the row of the empty meeting {} was not deleted ({})", f.meeting_id,
            util::redact_paths_in_text(deleted.error()));
    return;
  }
  CZ_INFO("[FINALIZE] meeting={} removed: nothing was recorded before the quit", f.meeting_id);
}

// The stop's database step: the row brought in line with the meeting folder, or only its status.
void finalize_stopped_meeting(shell::Shell& shell, const audio::session::StopFinalization& f) {
  namespace db = database;
  auto app = shell.state().try_get<db::AppState>();
  if (!app) {
    CZ_WARN("[FINALIZE] the database is not open; the meeting row of {} is left as it is", f.meeting_id);
    return;
  }
  const auto& pool = app->database_manager.pool();
  if (f.nothing_recorded) {
    discard_empty_meeting(shell, pool, f);
    return;
  }
  auto mark_status = [&](const std::string& status) {
    if (auto set = db::MeetingsRepository::set_status(pool, f.meeting_id, status); !set) {
      CZ_WARN("[MEETING_ROW] failed to mark {} {} ({})", f.meeting_id, status, set.error());
    }
  };
  if (!f.folder || !f.stored_folder) {
    mark_status("completed");
    return;
  }
  if (f.core_finalize) {
    auto env = finalize::default_finalize_env();
    env.segments = [&f](const std::filesystem::path& folder) { return segments_at_stop(folder, f.live_segments); };
    auto done = finalize::finalize_at_stop(pool, f.meeting_id, {*f.folder, *f.stored_folder}, f.status, env);
    if (!done) {
      CZ_WARN("[FINALIZE] Stop finalize failed for {} ({}); the webview save still runs", f.meeting_id, done.error());
      mark_status("interrupted");
    }
    return;
  }
  if (auto set = db::MeetingsRepository::set_folder_path(pool, f.meeting_id, *f.stored_folder); !set) {
    CZ_WARN("[FINALIZE] failed to persist meetings.folder_path for {} ({})", f.meeting_id, set.error());
  }
  mark_status("completed");
}


}  // namespace

void install_session_owner() {
  auto& owner = audio::session::owner();
  owner.update_hooks([](audio::session::OwnerHooks& hooks) {
    hooks.mark_recording = [](bool recording) { crash_evidence::mark_recording(recording); };
  });
  audio::recording::install_heartbeat_hooks(owner);
  config::install_batch_audio_environment(std::make_shared<OwnerBatchAudioEnvironment>());
  database::install_destructive_ops_gate(database::DestructiveOpsGate{
      [] { return audio::session::recording_blocks_destructive_ops(); }, &audio::session::TRANSFER_IN_PROGRESS,
      &audio::session::TRANSFER_KIND});
  database::set_deleted_meeting_check(
      [](const std::string& id) { return audio::session::owner().cells().was_deleted(id); });
  audio::session::StopRoadServices stop;
  stop.finalize = finalize_stopped_meeting;
  stop.write_transcripts_from_rows = write_stopped_transcripts;
  stop.display_title = [](std::string name) { return finalize::display_title(std::move(name)); };
  const auto counters = live_transcription_counters();
  stop.chunks_queued = counters.chunks_queued;
  stop.chunks_completed = counters.chunks_completed;
  stop.abandon_save = [](audio::session::RecordingManager& manager) { manager.saver().abandon(); };
  bind_stop_engines(stop);
  stop.report_meeting_ended = meeting_ended_reporter();
  stop.detection_stop_tracking = detection_recording_stopped;
  stop.clear_detection_rearm = detection_clear_rearm;
  // The tray and the usage events are reached through the recording's neighbours as they are bound when the
  // stop runs (the start-up sequence binds them after this).
  audio::session::StopServices facade;
  facade.update_tray_menu = [](shell::Shell& shell) {
    auto neighbours = audio::session::recording_neighbours();
    if (neighbours.update_tray_menu) neighbours.update_tray_menu(shell);
  };
  facade.track_noop_stop = [](std::string_view reason) {
    auto neighbours = audio::session::recording_neighbours();
    if (neighbours.track_event) neighbours.track_event("recording_stop_noop", {{"reason", std::string(reason)}});
  };
  facade.show_recording_stopped_notification = [](shell::Shell& shell) {
    return notifications::show_recording_stopped_notification(shell);
  };
  // The pill goes with the recording however it ended: its page may be gone (a closed or crashed view), and the
  // hide also ends the pill's hover poller.
  facade.recording_ended = [](shell::Shell& shell) -> shell::Task<void> {
    auto hiding = desktop::pill::hide_recording_overlay(shell);
    if (auto hidden = co_await std::move(hiding); !hidden) {
      CZ_WARN("The recording ended but its pill could not be hidden: {}", hidden.error());
    }
  };
  audio::session::install_stop_road(std::move(stop), std::move(facade));
}

}  // namespace corvane::app
