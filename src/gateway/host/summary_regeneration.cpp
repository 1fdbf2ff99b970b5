/*
 * Starts two joinable tasks for one prepared run: the summary job, and a supervisor that holds the
 * job's handle. Both get the same registration cell, pool and attempt token, and the caller
 * receives only the supervisor's handle. Without a database state nothing is started.
 */
#include "gateway/host/summary_regeneration.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "database/app_state.h"
#include "shell/state.h"
#include "gateway/routes/summary_regenerate.h"
#include "util/uuid.h"

namespace corvane::gateway {

GwResult<shell::TaskHandle> start_summary_regeneration(shell::Shell& app, RegenerateSummaryRun run,
                                                       const SummaryJob& job) {
  auto state = app.state().try_get<database::AppState>();
  if (!state) return std::unexpected(GatewayError::internal("app state is not available"));
  const database::Pool pool = state->database_manager.pool();
  auto registration = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The transcript is moved out of the run here, while the meeting id and attempt token are copied
  // because the watch below needs them again.
  summary::SummaryRunInput input{run.meeting_id,   std::move(run.transcript_text),
                                 run.provider,     run.model_name,
                                 "",               run.template_id,
                                 run.language,     util::random_uuid_v4(),
                                 run.attempt_token, registration};
  SummaryJob work = job ? job : SummaryJob(&summary::SummaryService::process_transcript_background);
  // Both tasks keep this raw pointer, so the shell must outlive them.
  shell::Shell* shell = &app;
  shell::TaskHandle summary_job = shell::spawn_joinable(
      app.runtime(), [shell, pool, input = std::move(input), work = std::move(work)](shell::CancelToken) {
        return work(*shell, pool, input);
      });
  SummaryTaskWatch watch{shell, pool, run.meeting_id, run.attempt_token, registration, summary_job};
  return shell::spawn_joinable(app.runtime(), [watch = std::move(watch)](shell::CancelToken) {
    return supervise_summary_task(watch);
  });
}

}  // namespace corvane::gateway
