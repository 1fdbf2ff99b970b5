/*
 * Takes a sealed recording's staged session, waits for its worker and finalises it under a
 * process-wide permit, so one finalisation runs at a time. The executor keeps two separate things:
 * a bounded list of waiting folders, and the permit that decides who goes next. The run's cancel
 * flag is watched in both waits and during the finalisation.
 */
#include "diarization/live_precompute/hand_off.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "diarization/live_precompute/sealed_staging.h"
#include "diarization/live_precompute/stoppable_wait.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::diarization::live_precompute {
namespace {
constexpr std::string_view kLogTarget = "corvane::diarization::live_precompute";
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string cancelled_text() { return diarize_core::DiarizeError::cancelled().message(); }

diarize_core::DiarizeResult<diarize_core::DiarizationResult> finalize_guarded(StagedSession& session,
                                                                              const CancelFlag& cancel) {
  diarize_core::KeepGoing keep_going;
  // A null flag leaves `keep_going` empty. The lambda copies the shared pointer, so the check
  // keeps the flag alive by itself.
  if (cancel) keep_going = [cancel] { return !cancel->load(); };
  try {
    return session.finalize_cancellable(keep_going);
  } catch (const std::exception& e) {
    return std::unexpected(
        diarize_core::DiarizeError::failed(fmt::format("Staged diarization finalize task panicked: {}", e.what())));
  } catch (...) {
    return std::unexpected(diarize_core::DiarizeError::failed("Staged diarization finalize task panicked: unknown"));
  }
}

}  // namespace

std::optional<fs::path> FinalizeQueueExecutor::submit(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  std::optional<fs::path> evicted;
  // With a, b, c, d and e waiting, submitting f takes out a, leaves b to f and answers a. Only the
  // list changes: a's caller keeps its place for the permit.
  if (pending_.size() >= PENDING_CAPACITY) {
    evicted = std::move(pending_.front());
    pending_.pop_front();
  }
  pending_.push_back(folder);
  return evicted;
}

void FinalizeQueueExecutor::dequeue(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (*it == folder) {
      pending_.erase(it);
      return;
    }
  }
}

std::deque<fs::path> FinalizeQueueExecutor::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::optional<shell::AsyncMutex::Guard> FinalizeQueueExecutor::acquire(const std::function<bool()>& stop) {
  struct Grant {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<shell::AsyncMutex::Guard> guard;
    bool abandoned = false;
  };
  // Shared with the callback because a caller that gave up may have returned before its turn
  // comes, and the callback still needs this state then.
  auto grant = std::make_shared<Grant>();
  // Called before `grant->mutex` is locked here, since the callback locks that mutex itself.
  permit_.lock_then([grant](shell::AsyncMutex::Guard g) {
    std::lock_guard lock(grant->mutex);
    // A waiter that gave up lets the permit pass on: `g` is released on return.
    if (grant->abandoned) return;
    grant->guard = std::move(g);
    grant->cv.notify_all();
  });
  ++waiting_;
  std::unique_lock lock(grant->mutex);
  if (!wait_unless_stopped(grant->cv, lock, [&] { return grant->guard.has_value(); }, stop)) {
    // Set under the mutex the callback takes, so a permit that arrives later sees it and is passed
    // on.
    grant->abandoned = true;
    --waiting_;
    return std::nullopt;
  }
  --waiting_;
  return std::move(grant->guard);
}

FinalizeQueueExecutor& finalize_executor() {
  static FinalizeQueueExecutor executor;
  return executor;
}

StagedTakeResult take_staged_diarization_result_cancellable(const fs::path& meeting_folder, const CancelFlag& cancel) {
  auto entry = take_sealed(meeting_folder);
  if (!entry) return std::optional<diarize_core::DiarizationResult>{};
  const std::string shown = util::redact_path(meeting_folder);
  const auto cancelled = [&cancel] { return cancel_requested(cancel); };

  // Three outcomes: empty when the cancel flag ended the wait, an error when the worker failed,
  // otherwise the session to finalise.
  auto ended = entry->worker->wait(cancelled);
  if (!ended) {
    entry->worker->abort();
    return util::fail(cancelled_text());
  }
  if (!*ended) return util::fail(ended->error());
  std::unique_ptr<StagedSession> session = std::move(**ended);
  if (entry->counters->degraded.load()) {
    const auto dropped = entry->counters->dropped.load();
    CZ_WARN("[diarization-staging] rejecting staged fast path for {} because {} queued chunk(s) were dropped", shown,
            dropped);
    return util::fail(fmt::format("Staged diarization dropped {} chunk(s) under backlog pressure", dropped));
  }
  CZ_INFO("[diarization-staging] drained sealed queue for {} with 0 dropped chunks; finalizing", shown);
  // Started before queueing, so the seconds logged at the end include the wait for the permit.
  const auto began = Clock::now();

  FinalizeQueueExecutor& executor = finalize_executor();
  const auto evicted = executor.submit(meeting_folder);
  if (evicted) {
    CZ_WARN("[diarization-staging] finalize queue at depth {}; evicting oldest pending meeting {} -> on-demand cold "
            "fallback on next open",
            FinalizeQueueExecutor::PENDING_CAPACITY, util::redact_path(*evicted));
  }
  auto permit = executor.acquire(cancelled);
  // Done before the permit is checked, so a cancelled caller leaves the list too. For an evicted
  // folder there is normally nothing left to remove.
  executor.dequeue(meeting_folder);
  if (!permit) return util::fail(cancelled_text());
  auto result = finalize_guarded(*session, cancel);
  // Released before the logging and error handling below, so the next waiter need not wait for
  // them.
  permit->release();
  if (evicted) {
    CZ_WARN("[diarization-staging] finalize queue reported dropped pending meeting {} while taking {}",
            util::redact_path(*evicted), shown);
  }
  if (!result) return util::fail(result.error().chain());
  CZ_INFO("[diarization-staging] finalized sealed session for {} in {:.2f}s", shown,
          std::chrono::duration<double>(Clock::now() - began).count());
  return std::optional<diarize_core::DiarizationResult>(std::move(*result));
}

void install_staged_take() { exchange_staged_take(take_staged_diarization_result_cancellable); }

}  // namespace corvane::diarization::live_precompute
