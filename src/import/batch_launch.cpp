/*
 * Builds the starter of a batch job and the two tasks it spawns. The starter claims the run's
 * flag, then the audio slot, and puts both into one shared hold. The reporter task runs the
 * caller's body and releases the hold; a second task joins the reporter and, if it panicked or was
 * aborted, releases the hold itself, clears the pause flags and reports the plan's text.
 */
#include "import/batch_launch.h"

#include <memory>
#include <mutex>
#include <utility>

#include "audio/session/facade.h"
#include "util/log.h"
#include "util/result.h"

namespace corvane::import {
namespace {

constexpr std::string_view kLogTarget = "corvane::import::batch_launch";

// The in-progress flag and the batch-audio slot held by one launched job; released once, the slot first.
class BatchHold {
 public:
  BatchHold(config::BatchAudioJobGuard guard, std::atomic<bool>* flag) : guard_(std::move(guard)), flag_(flag) {}
  BatchHold(const BatchHold&) = delete;
  BatchHold& operator=(const BatchHold&) = delete;
  ~BatchHold() { release(); }

  // Both tasks and the destructor may get here, so only the first call acts. A repeated
  // store(false) could clear a flag that a newer job has taken since.
  void release() {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    // Were the flag cleared first, the next starter could win it and still find the slot taken.
    guard_.reset();
    flag_->store(false);
  }

 private:
  std::mutex mutex_;
  std::optional<config::BatchAudioJobGuard> guard_;
  std::atomic<bool>* flag_;
  bool released_ = false;
};

// The hold is a parameter so that the frame's end gives it up whatever ends the task.
shell::Task<void> report_then_release(ReportBody body, std::optional<std::string> job_id, config::BatchAudioSlot* slot,
                                      std::shared_ptr<BatchHold> hold) {
  auto running = body(std::move(job_id), *slot);
  co_await std::move(running);
  hold->release();
}

shell::Task<void> guard_reporter(BatchLaunchPlan plan, ErrorSink crash_error, shell::TaskHandle reporter,
                                 std::shared_ptr<BatchHold> hold) {
  auto joining = reporter.join();
  const shell::JoinOutcome end = co_await std::move(joining);
  // A completed reporter has already called release() itself.
  if (end.completed()) co_return;
  // Releasing before crash_error lets a caller that reacts to the error launch again without
  // waiting for this frame to end.
  hold->release();
  clear_pause_flags(*plan.profile);
  if (end.panicked()) {
    CZ_ERROR("{} worker panicked: {}", plan.profile->name, end.failure);
    crash_error(plan.crashed);
  } else {
    CZ_WARN("{} worker was aborted before reporting a result: {}", plan.profile->name, "task cancelled");
    crash_error(plan.terminated);
  }
}

// The in-progress flag taken, or the last refusal once the limit has passed.
shell::Task<util::Status> take_flag(const BatchLaunchPlan& plan, const LaunchLimits& limits) {
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<std::string_view> refusal;
    // Reset each round: a failed exchange writes the true it found into expected, and with that
    // value the next exchange would succeed on a flag another job holds.
    bool expected = false;
    if (!plan.in_progress->compare_exchange_strong(expected, true)) {
      refusal = plan.flag_held;
    } else if (audio::session::TRANSFER_IN_PROGRESS.load()) {
      plan.in_progress->store(false);
      refusal = TRANSFER_RUNNING;
    }
    if (!refusal) co_return util::ok();
    // Checked after an attempt, so even a zero flag_limit tries once. With 100 ms between tries
    // and a 30 s limit that is about 300 tries.
    if (std::chrono::steady_clock::now() - first >= limits.flag_limit) co_return util::fail(std::string(*refusal));
    co_await shell::sleep_for(limits.retry_interval);
  }
}

}  // namespace

void clear_pause_flags(const BatchRunProfile& profile) {
  profile.paused->store(false);
  profile.parked->store(false);
}

bool recording_is_finishing(config::BatchAudioSlot& slot) {
  auto env = slot.environment();
  // Without an environment the phase word counts as 0; the mask below drops the bits that are not
  // the phase code.
  const std::uint32_t word = env ? env->phase_word() : 0;
  return (word & config::PHASE_CODE_MASK) == config::PHASE_STOPPING;
}

void emit_job_progress(shell::Shell& shell, std::string_view job_id, std::string_view stage, std::uint32_t percent,
                       std::string_view message) {
  util::OrderedJson job;
  job["id"] = job_id;
  job["message"] = message;
  job["progress"] = static_cast<double>(percent);
  job["stage"] = stage;
  (void)shell.emit(JOB_PROGRESS_EVENT, job);
}

jobs::Starter make_batch_starter(shell::Shell& shell, BatchLaunchPlan plan, LaunchLimits limits, ReportBody body,
                                 ErrorSink crash_error,
                                 std::function<void(shell::TaskHandle, shell::TaskHandle)> launched) {
  shell::Shell* sh = &shell;
  return [sh, plan, limits, body = std::move(body), crash_error = std::move(crash_error),
          launched = std::move(launched)](std::string job_id) -> shell::Task<util::Status> {
    auto taking = take_flag(plan, limits);
    if (auto flag = co_await std::move(taking); !flag) co_return flag;
    config::BatchAudioSlot& slot = limits.batch_slot();
    auto acquiring = slot.acquire_batch_audio_job_with_retry(plan.profile->kind, limits.slot_limit);
    auto guard = co_await std::move(acquiring);
    if (!guard) {
      // No hold exists yet, so the flag has to be put back by hand.
      plan.in_progress->store(false);
      co_return util::fail(guard.error());
    }
    // These flags are process-wide: a request left from an earlier run would stop this one at its
    // first check.
    plan.profile->cancel->store(false);
    plan.profile->paused->store(false);
    auto hold = std::make_shared<BatchHold>(std::move(*guard), plan.in_progress);
    config::BatchAudioSlot* held_slot = &slot;
    auto reporter = shell::spawn_joinable(
        sh->runtime(), [body, job_id = std::optional<std::string>(std::move(job_id)), held_slot,
                        hold](shell::CancelToken) mutable -> shell::Task<void> {
          return report_then_release(body, std::move(job_id), held_slot, std::move(hold));
        });
    auto crash_guard = shell::spawn_joinable(
        sh->runtime(), [plan, crash_error, reporter, hold](shell::CancelToken) -> shell::Task<void> {
          return guard_reporter(plan, crash_error, reporter, hold);
        });
    // Leaves the hold to the two tasks, whatever becomes of this frame.
    hold.reset();
    if (launched) launched(reporter, crash_guard);
    co_return util::ok();
  };
}

}  // namespace corvane::import
