// Starting an import as a background job, and the three pieces of a launched import.
//
// `start_import_audio_with_attempt` (the command `start_import_audio_command`, the gateway's upload and the job
// system's retry share it): the title is cleaned by `clean_meeting_name` first (audio/session/meeting_name.h), so
// the job, the folder name and the row all carry the cleaned one; a local provider ("localWhisper" when none is
// given) is refused while a recording is finishing saving; no job manager in the shell's state is "JobManager unavailable". Otherwise a fresh attempt id
// (UUID v4) gets the import listeners, the `ImportJob` (resource class local-whisper for a local provider, the
// retry manifest of the request as given) is enqueued with the starter, and the answer is "Import enqueued" with
// the job id. Nothing of the file is checked here: the run does that, and a bad file fails the job.
//
// The starter (called by the job runner when the job leaves the queue) takes IMPORT_IN_PROGRESS by
// compare-and-set, retrying every 100 ms for 30 s ("Import already in progress"; a recordings transfer gives up the
// flag at once: "A recordings transfer is in progress. Try again once it finishes."), then the batch-audio slot
// for an import (its own 30 s; its refusal, the flag released), clears IMPORT_CANCELLED and IMPORT_PAUSED and
// launches the reporter and the crash guard as two tasks. The reporter owns the slot guard and the flag hold:
// both are given up when its task ends in any way, the slot first. It runs the import, unloads the local engine
// after the batch, clears IMPORT_PAUSED and IMPORT_PARKED and sends "import-complete" or "import-error". The crash
// guard waits for it; a reporter that threw sends "Import worker crashed unexpectedly. Check the log file for
// details.", one that was aborted "Import worker was terminated before reporting a result.".
//
// Any thread; the waits run on the shell's runtime timers (tests shorten them).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/batch_audio_slot.h"
#include "import/batch_launch.h"
#include "jobs/job.h"
#include "jobs/types.h"
#include "shell/shell.h"
#include "shell/task_handle.h"
#include "util/json.h"
#include "util/result.h"
#include "util/usage_properties.h"

namespace corvane::import {

inline constexpr std::string_view IMPORT_ENQUEUED = "Import enqueued";
inline constexpr std::string_view FINISHING_SAVING_REFUSAL =
    "Cannot start audio import while a recording is finishing saving. Wait for the recording to finish, then start "
    "the import.";
inline constexpr std::string_view NO_JOB_MANAGER = "JobManager unavailable";
inline constexpr std::string_view IMPORT_FLAG_HELD = "Import already in progress";
inline constexpr std::string_view WORKER_CRASHED = "Import worker crashed unexpectedly. Check the log file for details.";
inline constexpr std::string_view WORKER_TERMINATED = "Import worker was terminated before reporting a result.";

inline constexpr std::string_view IMPORT_WARNING_EVENT = "import-warning";

struct ImportRequest {
  std::string source_path;
  std::string title;
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> provider;
};

struct ImportResult {
  std::string meeting_id;
  std::string title;
  std::uint64_t segments_count = 0;
  double duration_seconds = 0.0;
};

// The import run: job id (none outside a job), attempt id, request, attempt kind.
using ImportRun = std::function<shell::Task<util::Result<ImportResult>>(
    std::optional<std::string> job_id, std::string scope_id, ImportRequest request,
    util::DiarizationAttemptKind attempt)>;

struct ImportStarted {
  std::string message;
  std::optional<std::string> job_id;
};
// {"message", "jobId"}; the key "jobId" left out when there is none.
util::OrderedJson to_json(const ImportStarted& started);

// The "import-complete" payload: duration_seconds (null when not finite), meeting_id, scope_id, segments_count,
// title.
util::OrderedJson complete_payload(const ImportResult& result, std::string_view scope_id);

// One "import-progress" {scope_id, stage, progress_percentage, message} and, with a job id, one "job-progress"
// {id, message, progress (float), stage}. Failed emissions are ignored.
void emit_progress(shell::Shell& shell, const std::optional<std::string>& job_id, std::string_view scope_id,
                   std::string_view stage, std::uint32_t percent, std::string_view message);

// What a launch works with; the defaults are the program's.
struct ImportLaunch : LaunchLimits {
  ImportRun run;  // none: the real run (import_run.h)
};

shell::Task<util::Result<ImportStarted>> start_import_audio_with_attempt(shell::Shell& shell, ImportRequest request,
                                                                        jobs::JobOrigin origin,
                                                                        util::DiarizationAttemptKind attempt,
                                                                        ImportLaunch launch = {});

// The job's starter for one attempt; the handles of the reporter and the crash guard go to `launched` (tests).
jobs::Starter make_import_starter(shell::Shell& shell, std::string scope_id, ImportRequest request,
                                  util::DiarizationAttemptKind attempt, ImportLaunch launch,
                                  std::function<void(shell::TaskHandle reporter, shell::TaskHandle guard)> launched = {});

// Fills the import slot of the job system's retry with the start above (origin and attempt kind as given).
void register_import_retry_start(shell::Shell& shell, ImportLaunch launch = {});

}  // namespace corvane::import
