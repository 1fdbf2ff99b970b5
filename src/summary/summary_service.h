// The summary service's entry points for a run's life: registering the run of a meeting (which supersedes an
// earlier run of it), cancelling it from outside, asking whether one is in flight, the fence a run passes before
// a terminal write, and the fenced terminal write of a failed run.
//
// The registry operations are those of the process-wide `RunRegistry` (run_registry.h): they never fail, never
// touch the database and may be called from any thread or task.
//
// `update_process_failed_if_active` reports a failed run: nothing at all when a newer run has registered for the
// meeting or taken the row's attempt; otherwise the row becomes "failed" with the message (event
// "summary-failed" {meetingId, failureReason}) or, for a failed regeneration, gets the previous summary back as
// "completed" (event "summary-completed" {meetingId, regenerationFailed: true}); a database error is logged and
// reported as "failed". Either way the usage events "summary_failed" and "summary_generation_result" count a
// failed summary. It blocks on the database: run it on a blocking thread.
//
// `process_transcript_background` is the run itself (summary_task.cpp): it registers, resolves the provider,
// its key and settings, works out the token budget, generates on one of three roads (the multi-level processor
// over a chat provider; the same on the built-in model under `BuiltinPauseGuard`; the hosted service), gives a
// default-titled meeting the summary's title and makes the attempt-fenced terminal write. It answers nothing:
// every outcome is the row, the events ("summary-progress", "summary-completed", "meeting-title-updated", and
// the failure write's) and analytics. It runs as its own task; its database work goes to the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "summary/run_registry.h"

namespace corvane::summary {

struct FailedRun {
  std::string meeting_id;
  std::string attempt_id;      // the run's `current_attempt`
  std::string message;         // stored as the row's error
  std::string provider_label;  // for analytics
  std::string model_name;
  std::string failure_reason;  // "config", "no_api_key", "other", "all_chunks_failed", ...
  std::uint64_t registration_id = 0;
};

// What one run summarises and how; `process_id` and `attempt_id` are the starter's (the attempt is the row's
// `current_attempt`, fencing every terminal write).
struct SummaryRunInput {
  std::string meeting_id;
  std::string text;
  std::string provider_name;  // as the starter passed it: "openai", "builtin-ai", "hosted", ...
  std::string model_name;
  std::string custom_prompt;
  std::string template_id;
  std::string language;
  std::string process_id;  // sent in every "summary-progress"
  std::string attempt_id;
  // When given, receives the run's registration id right after it registered.
  std::shared_ptr<std::atomic<std::uint64_t>> run_id_cell;
};

class SummaryService {
 public:
  // Runs the whole job once. Start it as its own task (start_transcript_background does).
  static shell::Task<void> process_transcript_background(shell::Shell& app, database::Pool pool,
                                                         SummaryRunInput input);
  // Spawns process_transcript_background as a detached task on the shell's runtime.
  static void start_transcript_background(shell::Shell& app, database::Pool pool, SummaryRunInput input);

  static RunRegistration register_cancellation_token(std::string_view meeting_id);
  static void cleanup_cancellation_token(std::string_view meeting_id, std::uint64_t registration_id);
  static bool cancel_summary(std::string_view meeting_id);
  static bool is_summary_generating(std::string_view meeting_id);
  static bool is_still_active_registration(std::string_view meeting_id, std::uint64_t registration_id);

  static void update_process_failed_if_active(shell::Shell& app, const database::Pool& pool, const FailedRun& run);
};

}  // namespace corvane::summary
