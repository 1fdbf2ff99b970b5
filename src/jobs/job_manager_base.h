// The background-job manager as the exit sequence sees it: cancel every job, then wait a bounded time for the
// jobs to end. This base holds no jobs; the job system's manager derives from it and is registered in the
// shell's state under this type, so the application core drains it without depending on the job system.
// Any thread may call shutdown(); it blocks for at most JOB_DRAIN_POLLS * JOB_DRAIN_INTERVAL.
// The base answers "no jobs" to every query, so a caller that finds only the base (early start-up, tests) goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "shell/runtime.h"
#include "util/result.h"

namespace corvane::jobs {

// Set (release) while a summary with the built-in local model is generating, cleared when it ends. While it is
// set no job starts; readers use acquire loads.
inline std::atomic<bool> BUILTIN_SUMMARY_GENERATING{false};

inline constexpr int JOB_DRAIN_POLLS = 50;
inline constexpr std::chrono::milliseconds JOB_DRAIN_INTERVAL{200};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

class JobManagerBase {
 public:
  virtual ~JobManagerBase() = default;
  // Cancels every job (the manager-wide cancellation).
  virtual void cancel_all() {}
  // Jobs not in a terminal state (queued, running, pausing, paused, resuming, cancelling).
  virtual std::size_t active_jobs() const { return 0; }
  // True once no job is cancelling and no cancelled import or retranscription worker is still winding down;
  // false when `limit` passed first. The base has no jobs: true at once.
  virtual shell::Task<bool> wait_for_no_cancelling_jobs(std::chrono::milliseconds limit);
  // The running jobs that can pause (the built-in summary's guard pauses them around a summary). Base: none.
  virtual shell::Task<std::vector<std::string>> pausable_batch_ids();
  // Pauses the job and waits at most `limit` for its worker to park: true when paused (and parked, or gone),
  // false when the pause was not accepted, or the wait's error text. Base: false.
  virtual shell::Task<util::Result<bool>> pause_and_wait_parked(std::string id, std::chrono::milliseconds limit);
  // Resumes a pausing or paused job, or refuses with a text while a recording or a built-in summary holds the
  // machine. Base: success.
  virtual shell::Task<util::Status> resume(std::string id);

  // Cancels every job; then, unless `force_quit` is set, polls at most JOB_DRAIN_POLLS times, JOB_DRAIN_INTERVAL
  // apart, until no job is active. `sleep` defaults to a real sleep.
  void shutdown(const std::atomic<bool>& force_quit, const Sleeper& sleep = {});
};

}  // namespace corvane::jobs
