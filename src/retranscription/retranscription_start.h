// Starting a retranscription as a background job, and the events of a launched one.
//
// `start_retranscription_with_attempt` (the command `start_retranscription_command` and the job system's retry
// share it): a meeting id or folder path that is blank is refused at once ("meeting_id cannot be empty",
// "meeting folder path cannot be empty"), before any job exists; a provider that counts as local (provider.h; "localWhisper" when none is given) is refused while a
// recording is finishing saving; no job manager in the shell's state is "JobManager unavailable". Otherwise a
// fresh attempt id (UUID v4) gets the job system's listeners for (meeting id, attempt id) and a `RetranscribeJob`
// is enqueued with the starter: display title the trimmed `displayTitle` or the meeting id, resource class
// local-whisper for a local provider, the retry manifest holding the request exactly as given. The answer is
// {"meeting_id", "message": "Retranscription enqueued", "jobId"}. `force` is accepted and changes nothing.
//
// The starter (batch_launch.h) takes RETRANSCRIPTION_IN_PROGRESS ("Retranscription already in progress") and the
// batch-audio slot, each retried for 30 s. The reporter resolves the provider (its error is sent at once, no
// engine unloaded), runs the retranscription (retranscription_run.h), unloads the local engine after the batch,
// clears RETRANSCRIPTION_PAUSED and RETRANSCRIPTION_PARKED and sends "retranscription-complete" or
// "retranscription-error". The crash guard sends "Retranscription worker crashed unexpectedly. Check the log file
// for details." for a reporter that threw, "Retranscription worker was terminated before reporting a result."
// for one that was stopped.
//
// Any thread; the waits run on the shell's runtime timers (tests shorten them).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "import/batch_launch.h"
#include "jobs/job.h"
#include "jobs/types.h"
#include "retranscription/provider.h"
#include "shell/shell.h"
#include "shell/task_handle.h"
#include "util/json.h"
#include "util/result.h"
#include "util/usage_properties.h"

namespace corvane::retranscription {

inline constexpr std::string_view RETRANSCRIPTION_ENQUEUED = "Retranscription enqueued";
inline constexpr std::string_view FINISHING_SAVING_REFUSAL =
    "Cannot start retranscription while a recording is finishing saving. Wait for the recording to finish, then "
    "start the retranscription.";
inline constexpr std::string_view NO_JOB_MANAGER = "JobManager unavailable";
inline constexpr std::string_view EMPTY_MEETING_ID = "meeting_id cannot be empty";
inline constexpr std::string_view EMPTY_MEETING_FOLDER = "meeting folder path cannot be empty";
inline constexpr std::string_view RETRANSCRIPTION_FLAG_HELD = "Retranscription already in progress";
inline constexpr std::string_view WORKER_CRASHED =
    "Retranscription worker crashed unexpectedly. Check the log file for details.";
inline constexpr std::string_view WORKER_TERMINATED = "Retranscription worker was terminated before reporting a result.";

// What the command received, as the retry manifest keeps it: meeting id, folder path, language, model,
// provider, display title, span start.
using RetranscriptionRequest = jobs::RetranscriptionManifest;

struct RetranscriptionResult {
  std::string meeting_id;
  std::optional<std::string> language;
  std::optional<std::string> provider;
  std::uint64_t segments_count = 0;
  double duration_seconds = 0.0;
  std::uint64_t speaker_label_restore_dropped_count = 0;
  // The words of rows saved whose folder files could not be written (meeting_files.h).
  std::optional<std::string> folder_copy_unwritten;
};

// The run: job id (none outside a job), attempt id, request, the resolved provider, attempt kind.
using RetranscriptionRun = std::function<shell::Task<util::Result<RetranscriptionResult>>(
    std::optional<std::string> job_id, std::string scope_id, RetranscriptionRequest request,
    ResolvedProvider provider, util::DiarizationAttemptKind attempt)>;

struct RetranscriptionStarted {
  std::string meeting_id;
  std::string message;
  std::optional<std::string> job_id;
};
// {"meeting_id", "message", "jobId"}; "jobId" left out when there is none.
util::OrderedJson to_json(const RetranscriptionStarted& started);

// The "retranscription-complete" payload, keys sorted: duration_seconds (null when not finite),
// folder_copy_unwritten (only when the folder's files could not be written), language, meeting_id, provider,
// scope_id, segments_count, speaker_label_restore_dropped_count.
util::OrderedJson complete_payload(const RetranscriptionResult& result, std::string_view scope_id);

// One "retranscription-progress" {scope_id, meeting_id, stage, progress_percentage, message} and, with a job id,
// one "job-progress". Failed emissions are ignored.
void emit_progress(shell::Shell& shell, std::string_view meeting_id, std::string_view scope_id,
                   const std::optional<std::string>& job_id, std::string_view stage, std::uint32_t percent,
                   std::string_view message);

// What a launch works with; the defaults are the program's.
struct RetranscriptionLaunch : import::LaunchLimits {
  RetranscriptionRun run;  // none: the real run (retranscription_run.h)
};

shell::Task<util::Result<RetranscriptionStarted>> start_retranscription_with_attempt(
    shell::Shell& shell, RetranscriptionRequest request, bool force, util::DiarizationAttemptKind attempt,
    RetranscriptionLaunch launch = {});

// The job's starter for one attempt; the handles of the reporter and the crash guard go to `launched` (tests).
jobs::Starter make_retranscription_starter(
    shell::Shell& shell, std::string scope_id, RetranscriptionRequest request, util::DiarizationAttemptKind attempt,
    RetranscriptionLaunch launch, std::function<void(shell::TaskHandle reporter, shell::TaskHandle guard)> launched = {});

// Fills the retranscription slot of the job system's retry with the start above.
void register_retranscription_retry_start(shell::Shell& shell, RetranscriptionLaunch launch = {});

}  // namespace corvane::retranscription
