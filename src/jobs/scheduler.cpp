/*
 * Carries a job's progress messages to the snapshot and the shell's events at a limited rate. The
 * spawned task runs forward, which sends a message at once or, when the last one went out too
 * recently, lets gather_until collect newer ones until the interval is over. Both paths end in
 * emit_progress, which updates the snapshot before it emits.
 */
#include "jobs/scheduler.h"

#include <atomic>
#include <memory>
#include <optional>

#include "jobs/events.h"
#include "jobs/manager.h"
#include "shell/state.h"
#include "shell/task_handle.h"
#include "util/log.h"

namespace corvane::jobs {

namespace {
constexpr std::string_view kLogTarget = "corvane::jobs::scheduler";

struct Forwarder {
  shell::Shell& shell;
  std::string id;
  // Shared because the timer task in gather_until holds it too and may outlast the gathering.
  std::shared_ptr<shell::Receiver<JobProgress>> receiver;
  JobClock clock;
};

// Keeps taking messages until `deadline`; each replaces `pending`. True when the channel closed meanwhile.
shell::Task<bool> gather_until(Forwarder& f, std::chrono::steady_clock::time_point deadline, JobProgress& pending) {
  // Tells the two reasons for an empty receive apart: set means the deadline passed, unset means
  // the channel closed.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  shell::CancelToken timer;
  auto wait = deadline - f.clock.mono();
  // Captures copies and no reference to f, since this task can still be finishing when the
  // forwarder is gone.
  auto ring = [sleep = f.clock.sleep, receiver = f.receiver, expired, timer, wait]() -> shell::Task<void> {
    bool woke = true;
    try {
      co_await sleep(timer, wait);
    } catch (const shell::TaskCancelled&) {
      woke = false;
    }
    if (!woke) co_return;
    // The flag must be set before the interrupt; a receiver woken earlier would find it false and
    // go on waiting.
    expired->store(true);
    receiver->interrupt_receivers();
  };
  f.shell.runtime().spawn_task(std::move(ring));
  bool closed = false;
  for (;;) {
    auto next = co_await f.receiver->receive_unless(expired.get());
    if (next) {
      pending = std::move(*next);  // the older message is dropped unsent
      continue;
    }
    closed = !expired->load();
    break;
  }
  timer.cancel();
  co_return closed;
}

shell::Task<void> forward(Forwarder& f) {
  std::optional<std::chrono::steady_clock::time_point> last_emit;
  for (;;) {
    auto next = co_await f.receiver->receive();
    if (!next) co_return;
    JobProgress pending = std::move(*next);
    bool closed = false;
    // With a send at 1000 ms, messages at 1050 and 1120 yield one event at 1200 holding the later
    // one; a message arriving at 1200 goes out at once.
    if (last_emit && f.clock.mono() < *last_emit + PROGRESS_MIN_INTERVAL) {
      closed = co_await gather_until(f, *last_emit + PROGRESS_MIN_INTERVAL, pending);
    }
    co_await emit_progress(f.shell, f.id, pending);
    if (closed) co_return;
    last_emit = f.clock.mono();
  }
}
}  // namespace

void spawn_progress_forwarder(shell::Shell& shell, std::string job_id, shell::Receiver<JobProgress> receiver,
                              JobClock clock) {
  auto state = std::make_shared<Forwarder>(
      Forwarder{shell, std::move(job_id), std::make_shared<shell::Receiver<JobProgress>>(std::move(receiver)),
                clock.filled()});
  shell.runtime().spawn_task([state]() -> shell::Task<void> { co_await forward(*state); });
}

shell::Task<void> emit_progress(shell::Shell& shell, const std::string& job_id, const JobProgress& progress) {
  if (auto manager = shell.state().try_get<JobManager>()) {
    co_await manager->update_progress_snapshot(job_id, progress.stage, progress.progress);
  }
  if (auto sent = shell.emit(JOB_PROGRESS, progress_payload(job_id, progress.stage, progress.progress,
                                                            progress.message));
      !sent) {
    CZ_DEBUG("failed to emit job-progress for {}: {}", job_id, sent.error());
  }
}

}  // namespace corvane::jobs
