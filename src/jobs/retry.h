// Running a failed or cancelled job again as a new job that supersedes the old one.
//
// retry_job (`jobs_retry`), in this order, the first failing check answering its text: the retry slot taken
// (held to the end); JOB_NOT_FOUND; ONLY_FAILED_OR_CANCELLED (any other state, also succeeded);
// RETRY_DATA_UNAVAILABLE (no retry manifest: every diarization job); RETRY_WHILE_SUMMARY (a built-in summary
// generates); RETRY_WHILE_RECORDING (capture live, a start claimed or Stopping; Settling passes);
// ANOTHER_JOB_LIVE (any live job); then the start function of the manifest's kind (import: origin desktop;
// retranscription: force set), with attempt kind retry and every manifest member unchanged. Its refusal is the
// answer; on success the old job's `supersededBy` becomes the new id, which is the answer. The checks only read;
// an error leaves no trace.
//
// retry_diarization (`jobs_retry_diarization`): ANOTHER_JOB_LIVE while any job is live; the old job's requested
// count when it names a diarization job that asked for one (then a rerun with that count), else the info line
// "jobs_retry_diarization: no preserved speaker count for {meetingId}; retrying as auto-detect" and a retry with an
// automatic count; submit_diarization's refusals unchanged; on success a new id different from the old marks the
// old job superseded. It does not take the retry slot.
//
// RetryStarts: the import and retranscription starts, registered by their areas into the process's one
// instance (retry_starts) at start-up. A kind without a registered start answers RETRY_START_MISSING. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "jobs/diarization_job.h"
#include "jobs/diarization_submission.h"
#include "jobs/manager.h"
#include "jobs/types.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::jobs {

inline constexpr std::string_view JOB_NOT_FOUND = "Job not found";
inline constexpr std::string_view ONLY_FAILED_OR_CANCELLED = "Only failed or cancelled jobs can be retried.";
inline constexpr std::string_view RETRY_DATA_UNAVAILABLE =
    "Retry data is unavailable for this job \u2014 it was started before retry was supported.";
inline constexpr std::string_view RETRY_WHILE_SUMMARY =
    "Built-in summary is generating. Wait for it to finish, then retry.";
inline constexpr std::string_view RETRY_WHILE_RECORDING =
    "A recording is in progress. Stop the recording first, then retry.";
inline constexpr std::string_view ANOTHER_JOB_LIVE =
    "Another background job is currently running or paused. Finish or cancel it before retrying.";
inline constexpr std::string_view RETRY_START_MISSING = "Retrying this kind of job is not available in this build";

class RetryStarts {
 public:
  // The start of an import (source path, title, language, model, provider as the manifest holds them) with its
  // origin and attempt kind: the enqueued job's id, or the start's refusal.
  using ImportStart = std::function<shell::Task<util::Result<std::string>>(ImportManifest manifest, JobOrigin origin,
                                                                           DiarizationAttemptKind attempt)>;
  // The start of a retranscription (meeting id, folder, language, model, provider, display title, span start as
  // the manifest holds them) with its force flag and attempt kind.
  using RetranscriptionStart = std::function<shell::Task<util::Result<std::string>>(
      RetranscriptionManifest manifest, bool force, DiarizationAttemptKind attempt)>;

  void register_import(ImportStart start);
  void register_retranscription(RetranscriptionStart start);

  // The manifest's start with what a retry passes: origin desktop for an import, force for a retranscription,
  // attempt kind retry.
  shell::Task<util::Result<std::string>> start_retry(JobRetryManifest manifest);

 private:
  std::mutex mutex_;
  ImportStart import_;                    // guarded by mutex_
  RetranscriptionStart retranscription_;  // guarded by mutex_
};

// The process's one RetryStarts, kept in the shell's state (made on first use).
std::shared_ptr<RetryStarts> retry_starts(shell::Shell& shell);

shell::Task<util::Result<std::string>> retry_job(shell::Shell& shell, std::shared_ptr<JobManager> manager,
                                                 std::string id);

shell::Task<util::Result<std::string>> retry_diarization(shell::Shell& shell, std::shared_ptr<JobManager> manager,
                                                         std::string id, std::string meeting_id,
                                                         DiarizationJobDeps deps = {});

}  // namespace corvane::jobs
