/*
 * Starts a finished job again and links the old entry to the new one. RetryStarts keeps one start
 * function per manifest kind, and retry_job picks the right one through start_retry, while
 * retry_diarization calls submit_diarization directly with the speaker count it could recover. In
 * both, the old job is marked superseded last, so a refused start leaves it as it was.
 */
#include "jobs/retry.h"

#include "jobs/gates.h"
#include "shell/state.h"
#include "util/log.h"

namespace corvane::jobs {

namespace {
constexpr std::string_view kLogTarget = "corvane::jobs::commands";
}  // namespace

void RetryStarts::register_import(ImportStart start) {
  std::lock_guard lock(mutex_);
  import_ = std::move(start);
}

void RetryStarts::register_retranscription(RetranscriptionStart start) {
  std::lock_guard lock(mutex_);
  retranscription_ = std::move(start);
}

shell::Task<util::Result<std::string>> RetryStarts::start_retry(JobRetryManifest manifest) {
  if (auto* import = std::get_if<ImportManifest>(&manifest)) {
    // This copy stays in the coroutine frame until the awaited task ends. If the start is a
    // coroutine lambda, its captures live in the function object, so calling a temporary would
    // leave them dangling.
    ImportStart start;
    {
      // The mutex covers only the copy. The start runs without it, so it is not held across a
      // suspension and a start may itself register without deadlock.
      std::lock_guard lock(mutex_);
      start = import_;
    }
    if (!start) co_return util::fail(std::string(RETRY_START_MISSING));
    auto started = start(std::move(*import), JobOrigin::Desktop, DiarizationAttemptKind::Retry);
    co_return co_await std::move(started);
  }
  RetranscriptionStart start;
  {
    std::lock_guard lock(mutex_);
    start = retranscription_;
  }
  if (!start) co_return util::fail(std::string(RETRY_START_MISSING));
  // Only the retranscription kind is expected here; std::get throws for any other alternative.
  auto started = start(std::get<RetranscriptionManifest>(std::move(manifest)), true, DiarizationAttemptKind::Retry);
  co_return co_await std::move(started);
}

std::shared_ptr<RetryStarts> retry_starts(shell::Shell& shell) {
  shell.state().manage_new<RetryStarts>();  // the first registration wins
  return shell.state().try_get<RetryStarts>();
}

shell::Task<util::Result<std::string>> retry_job(shell::Shell& shell, std::shared_ptr<JobManager> manager,
                                                 std::string id) {
  // Keeping the slot in this frame spans the checks and the start, so a second retry cannot pass
  // the checks between them.
  auto slot = co_await manager->acquire_retry_slot();
  auto old = co_await manager->snapshot(id);
  if (!old) co_return util::fail(std::string(JOB_NOT_FOUND));
  if (old->state != JobState::Failed && old->state != JobState::Cancelled) {
    co_return util::fail(std::string(ONLY_FAILED_OR_CANCELLED));
  }
  if (!old->retry_manifest) co_return util::fail(std::string(RETRY_DATA_UNAVAILABLE));
  if (summary_gate_closed()) co_return util::fail(std::string(RETRY_WHILE_SUMMARY));
  if (recording_gate_closed()) co_return util::fail(std::string(RETRY_WHILE_RECORDING));
  if (co_await manager->has_any_engine_bound_job()) co_return util::fail(std::string(ANOTHER_JOB_LIVE));

  auto starts = retry_starts(shell);
  auto started = starts->start_retry(*old->retry_manifest);
  auto new_id = co_await std::move(started);
  if (!new_id) co_return new_id;
  co_await manager->mark_superseded(id, *new_id);
  co_return new_id;
}

shell::Task<util::Result<std::string>> retry_diarization(shell::Shell& shell, std::shared_ptr<JobManager> manager,
                                                         std::string id, std::string meeting_id,
                                                         DiarizationJobDeps deps) {
  if (co_await manager->has_any_engine_bound_job()) co_return util::fail(std::string(ANOTHER_JOB_LIVE));
  // Stays empty when the id names no diarization job or the job asked for no count. A job that
  // asked for 3 speakers is rerun with 3; otherwise the count is left to detection.
  std::optional<std::uint64_t> preserved;
  if (auto count = co_await manager->diarization_speaker_count_for(id)) preserved = *count;

  util::Result<std::string> new_id;
  if (preserved) {
    new_id = co_await submit_diarization(shell, manager, meeting_id, preserved, JobOrigin::Desktop,
                                         DiarizationAttemptKind::Rerun, std::move(deps));
  } else {
    CZ_INFO("jobs_retry_diarization: no preserved speaker count for {}; retrying as auto-detect", meeting_id);
    new_id = co_await submit_diarization(shell, manager, meeting_id, std::nullopt, JobOrigin::Desktop,
                                         DiarizationAttemptKind::Retry, std::move(deps));
  }
  if (!new_id) co_return new_id;
  // The submission may answer with the old id itself; marking then would make the job its own
  // successor.
  if (*new_id != id) co_await manager->mark_superseded(id, *new_id);
  co_return new_id;
}

}  // namespace corvane::jobs
