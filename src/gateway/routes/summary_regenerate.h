// POST /v1/meetings/:id/summary/regenerate: starts a new summary of a stored meeting in the background and
// answers at once with a 202 operation receipt, which the operation's status and wait URLs follow.
//
// The route, in order (the first failure answers): the body; the caller's meeting scope (404); the import guard
// (409); the meeting with its transcript (404, or 409 "recording_in_progress"); a transcript that is blank after
// trimming (422 "cannot regenerate summary: meeting has no transcript content"); an absent `model` or
// `model_name` filled from the settings row (no row: 500, logged "no model configuration found"); the template
// "daily_standup" and the language "auto-translate" when absent (an empty language too; a given one lower-cased);
// the provider (422 "unknown summary provider '{}'"), the template (422 "unknown summary template '{}'") and the
// built-in model (`validate_builtin_model`, its refusal also counted as a "failed" run); a fresh operation id;
// the preparation transaction (the row 'PENDING' owned by the operation id, the old result in the backup, the
// transcript with chunk size 40000 and overlap 1000); the hand-over to `Host::regenerate_summary`. When the
// hand-over fails the run is marked failed under its operation id (a previous summary restored, no event) before
// its error is answered, so no 'PENDING' row is left that no job will finish.
//
// `supervise_summary_task` waits for the summary job the host started and covers what the job cannot report
// itself: an exception that left it. A clean end counts a "succeeded" run. An aborted job leaves no trace. A job
// that threw and still owns the meeting's run (its registration and then the row's attempt fence) gets the
// failed write "summary task panicked": a restored previous summary sends "summary-completed"
// {"meetingId", "regenerationFailed": true}, none sends "summary-failed" {"meetingId"}; a superseded run writes
// and sends nothing; every thrown end counts a "failed" run.
//
// Errors: `GatewayError` values as listed; database failures are 500 with their text logged.
// Concurrency: no state of its own; database work runs on the blocking pool. The supervisor is one task per run;
// it shares the registration cell with the job, which writes it once before the supervisor reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "gateway/error.h"
#include "gateway/routes/table.h"
#include "shell/shell.h"
#include "shell/task_handle.h"

namespace corvane::gateway {

inline constexpr std::string_view NO_TRANSCRIPT_MESSAGE =
    "cannot regenerate summary: meeting has no transcript content";
inline constexpr std::string_view HAND_OVER_FAILED_MESSAGE = "summary task could not be started";
inline constexpr std::string_view SUMMARY_TASK_PANICKED = "summary task panicked";

// Nothing for a provider that is not the built-in one (or no provider at all: its check is the route's); for the
// built-in provider ("builtin-ai", "localllama", "local-llama", any case) 422 "unknown summary model '{}'" when
// the model is not in the built-in catalogue.
GwResult<void> validate_builtin_model(std::string_view provider, std::string_view model_name);

// What the supervisor of one run needs. `registration` receives the job's registration id.
struct SummaryTaskWatch {
  shell::Shell* app = nullptr;
  database::Pool pool;
  std::string meeting_id;
  std::string operation_id;
  std::shared_ptr<std::atomic<std::uint64_t>> registration;
  shell::TaskHandle job;
};

// Waits for the job, then reacts to how it ended (see above). Never fails.
shell::Task<void> supervise_summary_task(SummaryTaskWatch watch);

MethodRoute regenerate_summary_route(Method method);

}  // namespace corvane::gateway
