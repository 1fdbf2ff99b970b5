// The background-job manager as the layers below the job system see it. The exit sequence cancels every job and
// waits a bounded time for the jobs to end; the built-in summary's pause guard waits for cancelled jobs to
// unwind, pauses the running pausable jobs and resumes them afterwards. This base holds no jobs and answers as
// a manager with none ("no jobs" for every operation); the job system's manager derives from it and is
// registered in the shell's state under this type, so the application core and the summary area reach it
// without depending on the job system.
//
// `BUILTIN_SUMMARY_GENERATING` is raised while a built-in (local model) summary runs: the job system neither
// starts its next job nor resumes one while it is set.
//
// Any thread may call shutdown(); it blocks for at most JOB_DRAIN_POLLS * JOB_DRAIN_INTERVAL. The asynchronous
// operations run on the caller's task; their waits are the implementation's (injected in its tests).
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

inline constexpr int JOB_DRAIN_POLLS = 50;
inline constexpr std::chrono::milliseconds JOB_DRAIN_INTERVAL{200};

// Set (release) while a built-in summary holds its pause guard; read with acquire ordering.
inline std::atomic<bool> BUILTIN_SUMMARY_GENERATING{false};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

enum class DrainOutcome { Drained, TimedOut };

// The end of pausing one job: paused and parked (or gone meanwhile), nothing to pause (gone, not running, not
// pausable), or the error text ("job was cancelled", the job's own error).
struct PauseOutcome {
  enum class Kind { Parked, NotPaused, Failed };
  Kind kind = Kind::NotPaused;
  std::string error;  // Failed only
};

class JobManagerBase {
 public:
  virtual ~JobManagerBase() = default;
  // Cancels every job (the manager-wide cancellation).
  virtual void cancel_all() {}
  // Jobs not in a terminal state (queued, running, pausing, paused, resuming, cancelling).
  virtual std::size_t active_jobs() const { return 0; }

  // Waits while a job is cancelling or a cancelled import or retranscription is still in progress; TimedOut
  // once `timeout` has passed.
  virtual shell::Task<DrainOutcome> wait_for_no_cancelling_jobs(std::chrono::milliseconds timeout);
  // The running jobs that can be paused, in the table's order.
  virtual std::vector<std::string> pausable_batch_ids() const { return {}; }
  // Pauses the job and waits up to `timeout` for it to park. Keep `job_id` alive until the task has finished.
  virtual shell::Task<PauseOutcome> pause_and_wait_parked(const std::string& job_id,
                                                          std::chrono::milliseconds timeout);
  // Resumes a paused job; the refusal text otherwise.
  virtual util::Status resume(const std::string& job_id);

  // Cancels every job; then, unless `force_quit` is set, polls at most JOB_DRAIN_POLLS times, JOB_DRAIN_INTERVAL
  // apart, until no job is active. `sleep` defaults to a real sleep.
  void shutdown(const std::atomic<bool>& force_quit, const Sleeper& sleep = {});
};

}  // namespace corvane::jobs
