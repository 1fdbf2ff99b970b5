// The guard a built-in (local model) summary holds while it generates: built-in runs take turns, cancelled
// background jobs are given time to unwind, the running pausable jobs are paused, and the process-wide flag
// `jobs::BUILTIN_SUMMARY_GENERATING` is raised with the event "builtin-summary-started". Dropping the guard
// lowers the flag, emits "builtin-summary-finished" and starts a detached task that resumes the jobs the guard
// paused once no recording is live, claimed or stopping and no other built-in summary holds the flag.
//
// Acquire, in order: `BUILTIN_SUMMARY_LOCK` (first come, first served); the job manager registered in the
// shell's state under `jobs::JobManagerBase` (none: nothing is paused); the drain (35 s, a time-out only
// warns); the pause of each pausable job (60 s each; a job that fails to park is remembered and resumed all
// the same). Every wait races the run's token, the token looked at first: a cancelled acquire gives no guard,
// holds no lock, raises no flag and sends no event, and the jobs its sweep had already paused are resumed.
//
// Concurrency: acquire runs on the summary run's task; the drop never waits. The flag is lock-free and read
// from any thread. The resume gate reads the session owner's phase word through
// `config::batch_audio_slot().environment()`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/job_manager_base.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "shell/task_handle.h"

namespace corvane::summary {

inline constexpr std::chrono::seconds BUILTIN_DRAIN_WAIT{35};
inline constexpr std::chrono::seconds BUILTIN_PARK_WAIT{60};
inline constexpr std::chrono::milliseconds BUILTIN_RESUME_POLL{500};

// The process-wide lock that serialises built-in summaries.
shell::AsyncMutex& builtin_summary_lock();

// True while a built-in summary holds its guard (acquire ordering).
bool is_builtin_summary_generating();

struct PauseGuardWaits {
  std::chrono::milliseconds drain = BUILTIN_DRAIN_WAIT;
  std::chrono::milliseconds park = BUILTIN_PARK_WAIT;
  std::chrono::milliseconds resume_poll = BUILTIN_RESUME_POLL;
};

class BuiltinPauseGuard {
 public:
  // Null only when `token` fired during the acquire. Keep `token` and `waits` alive until the task has finished.
  static shell::Task<std::unique_ptr<BuiltinPauseGuard>> acquire(shell::Shell& app, const shell::CancelToken& token,
                                                                 const PauseGuardWaits& waits);
  static shell::Task<std::unique_ptr<BuiltinPauseGuard>> acquire(shell::Shell& app, const shell::CancelToken& token);

  BuiltinPauseGuard(const BuiltinPauseGuard&) = delete;
  BuiltinPauseGuard& operator=(const BuiltinPauseGuard&) = delete;
  ~BuiltinPauseGuard();

 private:
  BuiltinPauseGuard(std::shared_ptr<jobs::JobManagerBase> manager, std::vector<std::string> paused, shell::Shell& app,
                    std::chrono::milliseconds resume_poll, shell::AsyncMutex::Guard lock);

  // Members go in reverse order: the lock is released last, after the flag is down and the event sent.
  shell::AsyncMutex::Guard lock_;
  std::chrono::milliseconds resume_poll_;
  shell::Shell& app_;
  std::vector<std::string> paused_;
  std::shared_ptr<jobs::JobManagerBase> manager_;
};

}  // namespace corvane::summary
