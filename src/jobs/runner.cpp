// The runner of one job: the runner lock, the idle wait, the starter, the run and the terminal state.
#include "config/batch_abort_flags.h"
#include "config/batch_audio_slot.h"
#include "jobs/events.h"
#include "jobs/gates.h"
#include "jobs/manager.h"
#include "jobs/scheduler.h"
#include "util/log.h"

namespace corvane::jobs {

namespace {
constexpr std::string_view kLogTarget = "corvane::jobs::manager";

// A recording that is starting, capturing or stopping, or a built-in summary that is generating.
bool machine_busy() { return recording_gate_closed() || summary_gate_closed(); }

// Kept apart from machine_busy so that the idle wait can tell a drain from a recording or summary
// when it logs.
bool cancelled_worker_draining() { return config::import_draining() || config::retranscription_draining(); }
}  // namespace

// Takes a job from its place in the queue to its end. The idle wait runs with the lock already
// held, so a later job cannot overtake this one while the machine is busy. Both early exits write
// Cancelled, so a job cancelled before its start still reaches a terminal state.
shell::Task<void> JobManager::run_runner(const std::string& id, const std::shared_ptr<Job>& job,
                                         const shell::CancelToken& token, const shell::CancelToken& runner_token,
                                         const LockPlace& place) {
  auto lock = co_await acquire_resource(job->resource_class(), token, place);
  if (!lock) {
    co_await transition_terminal(id, JobState::Cancelled, std::nullopt, std::nullopt);
    co_return;
  }
  CZ_DEBUG("job {} acquired job lock", id);
  if (token.cancelled() || !co_await wait_for_resource_idle(token)) {
    co_await transition_terminal(id, JobState::Cancelled, std::nullopt, std::nullopt);
    co_return;
  }
  co_await run_slot(id, job, token, runner_token);
  // The lock goes with this frame; the next waiting runner takes it.
}

// Not a coroutine: the place in the line is taken before this returns, so the order follows the
// calls and not the moment each runner task gets to run. One slot in the channel is enough, since
// one guard at most is sent.
JobManager::LockPlace JobManager::queue_for_runner_lock() {
  auto [sender, receiver] = shell::make_channel<shell::AsyncMutex::Guard>(1);
  // A grant that finds the runner gone (cancelled while queued) is dropped, which passes the lock on.
  runner_lock_.lock_then([sender](shell::AsyncMutex::Guard guard) { sender.try_send(std::move(guard)); });
  return std::make_shared<shell::Receiver<shell::AsyncMutex::Guard>>(std::move(receiver));
}

shell::Task<std::optional<shell::AsyncMutex::Guard>> JobManager::acquire_resource(ResourceClass,
                                                                                   const shell::CancelToken& token,
                                                                                   const LockPlace& place) {
  // Every resource class takes the one runner lock, in the order the jobs were enqueued.
  std::optional<shell::AsyncMutex::Guard> granted;
  bool cancelled = false;
  try {
    granted = co_await shell::receive(*place, token);
  } catch (const shell::TaskCancelled&) {
    cancelled = true;
  }
  // A cancel and a channel that closed without a grant end the same way, so both take this exit.
  if (cancelled || !granted) {
    *place = shell::Receiver<shell::AsyncMutex::Guard>();  // gives up the place; a later grant passes on
    co_return std::nullopt;
  }
  co_return granted;
}

// Polls until no gate is closed and no worker drains. The token is looked at first in each round,
// so a cancel wins even when the machine has just become idle. False means cancelled and nothing
// else.
shell::Task<bool> JobManager::wait_for_resource_idle(const shell::CancelToken& token) {
  bool logged = false;
  for (;;) {
    if (token.cancelled()) co_return false;
    const bool busy = machine_busy();
    const bool draining = cancelled_worker_draining();
    if (!busy && !draining) co_return true;
    // Logged once per wait, and only while the drain is the sole obstacle. If a recording runs as
    // well, the line appears only once the recording has ended and the drain still goes on.
    if (draining && !busy && !logged) {
      CZ_INFO("wait_for_resource_idle: waiting for the cancelled worker to drain before starting a heavy job");
      logged = true;
    }
    bool cancelled = false;
    try {
      co_await clock_.sleep(token, IDLE_POLL_INTERVAL);
    } catch (const shell::TaskCancelled&) {
      cancelled = true;
    }
    if (cancelled) co_return false;
  }
}

// Runs the starter, marks the slot Running, runs the job beside its progress forwarder and hands
// the outcome to finish_with. The caller holds the runner lock throughout. When the runner itself
// is aborted this throws TaskCancelled and writes no terminal state.
shell::Task<void> JobManager::run_slot(const std::string& id, const std::shared_ptr<Job>& job,
                                       const shell::CancelToken& token, const shell::CancelToken& runner_token) {
  const JobKind kind = job->kind();

  // The starter, taken out once; a poisoned mutex still hands out what it holds.
  std::optional<Starter> starter;
  {
    // The map lock is only read here; the starter's own mutex guards the exchange. Leaving nullopt
    // behind keeps the starter from being called a second time.
    auto guard = co_await map_lock_.read();
    if (auto it = slots_.find(id); it != slots_.end()) {
      auto held = it->second.starter->lock();
      starter = std::exchange(*held, std::nullopt);
    }
  }
  // Passes over both a missing starter and an empty one; such a job goes straight to Running.
  if (starter && *starter) {
    // Shared with the spawned task, because an abort can unwind this frame while that task still
    // writes its status. The starter is shared below for the same reason.
    auto started = std::make_shared<std::optional<util::Status>>();
    auto call = std::make_shared<Starter>(std::move(*starter));
    auto handle = shell::spawn_joinable(shell_.runtime(),
                                        [call, job_id = id, started](shell::CancelToken) -> shell::Task<void> {
                                          auto operation = (*call)(job_id);
                                          *started = co_await std::move(operation);
                                        });
    auto joined = co_await handle.join_unless(runner_token);
    if (!joined) throw shell::TaskCancelled{};  // the runner itself was aborted
    // A cancelled starter ends the job as Cancelled, without a job-failed event.
    if (joined->cancelled()) {
      co_await transition_terminal(id, JobState::Cancelled, std::nullopt, std::nullopt);
      co_return;
    }
    std::optional<std::string> failure;
    if (joined->panicked()) {
      failure = std::string(STARTER_PANICKED);
    } else if (*started && !**started) {
      // The outer optional is set only when the starter returned; the inner status tells whether
      // it refused. A starter that returned success leaves failure empty and the run follows.
      failure = (*started)->error();
    }
    if (failure) {
      co_await transition_terminal(id, JobState::Failed, failure, std::nullopt);
      emit(JOB_FAILED, failed_payload(id, kind, *failure), "emit job-failed (starter error) failed", true);
      co_return;
    }
  }

  bool marked = false;
  {
    // The slot is looked up again because it may have been removed while the starter ran. Then
    // marked stays false and no "starting" event goes out. The event is emitted after this block,
    // when the write lock is released.
    auto guard = co_await map_lock_.write();
    if (auto it = slots_.find(id); it != slots_.end()) {
      auto& s = it->second.snapshot;
      s.state = JobState::Running;
      s.started_at = clock_.now();
      s.stage = "starting";
      marked = true;
    }
  }
  if (marked) emit(JOB_PROGRESS, progress_payload(id, "starting", 0, std::nullopt), "emit running-start failed");

  auto [sender, receiver] = shell::make_channel<JobProgress>(PROGRESS_CHANNEL_CAPACITY);
  spawn_progress_forwarder(shell_, id, std::move(receiver), clock_);

  auto outcome = std::make_shared<std::optional<JobOutcome>>();
  auto handle = shell::spawn_joinable(
      shell_.runtime(),
      [job, token, sender = std::move(sender), outcome](shell::CancelToken) mutable -> shell::Task<void> {
        auto running = job->run(token, sender);
        sender.reset();  // the run owns the only sender: the channel closes when it ends
        *outcome = co_await std::move(running);
      });
  auto joined = co_await handle.join_unless(runner_token);
  if (!joined) throw shell::TaskCancelled{};  // the runner itself was aborted

  // Cancelled is the default, so a join that neither completed with an outcome nor panicked ends
  // as Cancelled. A panic becomes Failed with the fixed RUNNER_PANICKED text, while its own
  // message goes only to the log.
  JobOutcome result = std::unexpected(JobError::cancelled());
  if (joined->completed() && *outcome) {
    result = std::move(**outcome);
  } else if (joined->panicked()) {
    CZ_ERROR("Job runner ({}) panicked: {}. Transitioning slot to Failed.", log_form(kind), joined->failure);
    result = std::unexpected(JobError::failed(std::string(RUNNER_PANICKED)));
  } else {
    CZ_WARN("Job runner ({}) join failed (likely cancelled / aborted): {}", log_form(kind), "task cancelled");
  }
  co_await finish_with(id, kind, result);
}

// Writes the terminal state before emitting, so a listener that reads the job on the event finds
// it already ended. Success carries the meeting id into the snapshot; a cancelled outcome emits
// nothing from here.
shell::Task<void> JobManager::finish_with(const std::string& id, JobKind kind, JobOutcome& outcome) {
  if (outcome) {
    std::optional<std::string> meeting = result_meeting_id(*outcome);
    co_await transition_terminal(id, JobState::Succeeded, std::nullopt, std::move(meeting));
    emit(JOB_COMPLETED, completed_payload(id, kind, *outcome), "emit job-completed failed", true);
    co_return;
  }
  if (outcome.error().is_cancelled()) {
    co_await transition_terminal(id, JobState::Cancelled, std::nullopt, std::nullopt);
    co_return;
  }
  std::optional<std::string> text = outcome.error().message;
  co_await transition_terminal(id, JobState::Failed, text, std::nullopt);
  emit(JOB_FAILED, failed_payload(id, kind, *text), "emit job-failed failed", true);
}

}  // namespace corvane::jobs
