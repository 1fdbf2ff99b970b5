// The background-job manager as the exit sequence sees it: cancel every job, then wait a bounded time for the
// jobs to end. This base holds no jobs; the job system's manager derives from it and is registered in the
// shell's state under this type, so the application core drains it without depending on the job system.
// Any thread may call shutdown(); it blocks for at most JOB_DRAIN_POLLS * JOB_DRAIN_INTERVAL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

namespace corvane::jobs {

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

  // Cancels every job; then, unless `force_quit` is set, polls at most JOB_DRAIN_POLLS times, JOB_DRAIN_INTERVAL
  // apart, until no job is active. `sleep` defaults to a real sleep.
  void shutdown(const std::atomic<bool>& force_quit, const Sleeper& sleep = {});
};

}  // namespace corvane::jobs
