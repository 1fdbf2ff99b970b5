#include "app/exit_sequence.h"

#include "app/analytics_binding.h"
#include "app/crash_evidence.h"
#include "audio/session/facade.h"
#include "audio/session/stop/exit_capture.h"
#include "audio/session/stop/held_finish.h"
#include "database/app_state.h"
#include "finalize/reconcile.h"
#include "jobs/pipeline_job.h"
#include "llm/client.h"
#include "shell/state.h"
#include "util/exit_cancel.h"
#include "util/let_go.h"
#include "util/log.h"

namespace corvane::app {
namespace {
constexpr std::string_view kLogTarget = "corvane::app";
}

bool cleanup_database_bounded(const database::DatabaseManager& manager, std::chrono::milliseconds limit) {
  // The closing thread keeps its own copy of the manager (a shared pool handle), so it may outlive the caller.
  if (util::run_bounded("db-close", [manager] { manager.cleanup(); }, limit)) return true;
  CZ_WARN("Database pool did not close within {}s (connections still in use); exiting without waiting",
          std::chrono::duration<double>(limit).count());
  return false;
}

void exit_cleanup(shell::Shell& shell, const ExitOptions& options) {
  // Every quit road stops a recording before it asks for the exit; a capture still live here is stopped first,
  // while what its threads write into still exists.
  // A stop still saving is waited for with the window answering (this runs on its thread in the program).
  (void)audio::session::stop_capture_at_exit(audio::session::owner(), options.capture_stop_limit,
                                             audio::session::EXIT_AUDIO_SAVE_LIMIT,
                                             [&shell](std::chrono::milliseconds pause) { shell.pause_answering(pause); });

  if (auto jobs = shell.state().try_get<JobManager>()) {
    CZ_INFO("Draining active background jobs...");
    jobs->shutdown(FORCE_QUIT_REQUESTED, options.sleep);
    CZ_INFO("Background jobs drained");
  }
  // A job still waiting for its pipeline (the drain timed out or was skipped) is held by the pipeline's event
  // listeners, which live as long as the shell: they go now, while the runtime can still end that job.
  jobs::detach_pipeline_listeners(shell);

  // The rebuild holds a copy of the pool and may run an ffmpeg child for minutes: neither may outlive the quit.
  finalize::stop_launch_rebuilds(options.rebuild_stop_limit);
  // A meeting held after a full disk is not waited for: the quit ends its retries.
  audio::session::end_held_finishes();

  if (auto state = shell.state().try_get<database::AppState>()) {
    CZ_INFO("Starting database cleanup...");
    // After the time limit the pool's own warning says why; the clean-up did not complete.
    if (cleanup_database_bounded(state->database_manager, options.pool_close_limit)) {
      CZ_INFO("Database cleanup completed successfully");
    }
  } else {
    CZ_WARN("AppState not available for database cleanup (likely first launch)");
  }

  // A request still out (a summary waiting on its provider, a download, a webhook delivery) or a transcription
  // still running holds the runtime's blocking pool, and so the quit, for its own limit: every one is cancelled
  // before the runtime stops. Only once the database is closed, so that no caller records the cancel as a failure.
  CZ_INFO("Cancelling outgoing requests and engine runs");
  util::cancel_for_exit();

  CZ_INFO("Cleaning up sidecar...");
  llm::force_shutdown_sidecar();
}

void run_exit_sequence(shell::Shell& shell, Neighbours& neighbours, const ExitOptions& options) {
  neighbours.disarm_heartbeat();
  CZ_INFO("Application exiting, cleaning up resources...");
  // No usage event may reach the runtime once the shell that owns it is going away.
  unbind_product_analytics();
  exit_cleanup(shell, options);
  CZ_INFO("Application cleanup complete");
}

void mark_clean_exit(const ExitOptions& options) {
  if (options.mark_clean_exit) {
    options.mark_clean_exit();
  } else {
    crash_evidence::mark_clean_exit();
  }
}

}  // namespace corvane::app
