#include "summary/builtin_pause_guard.h"

#include <optional>
#include <utility>

#include "config/batch_audio_slot.h"
#include "shell/state.h"
#include "util/log.h"

namespace corvane::summary {
namespace {

constexpr std::string_view kLogTarget = "corvane::summary::service";

// Paused (parked or gone), not accepted (false), or the wait's error text.
using PauseResult = util::Result<bool>;

// A job the sweep must resume later: it paused, or its wait failed after the pause may have been accepted.
bool paused_or_failed(const PauseResult& result) { return !result || *result; }

// A recording holds the machine: a live capture, a claimed start or the Stopping phase.
bool recording_gate_closed() {
  auto env = config::batch_audio_slot().environment();
  const std::uint32_t word = env ? env->phase_word() : 0;
  return (word & config::CAPTURE_LIVE_FLAG) != 0 || (word & config::START_CLAIM_FLAG) != 0 ||
         (word & config::PHASE_CODE_MASK) == config::PHASE_STOPPING;
}

// Runs the manager's wait as its own task and waits for its value or the token, the token looked at first.
// An abandoned wait runs on to its end unobserved (it owns the manager handle); its handle is returned so a
// caller can still learn how it ended.
template <class T>
struct Raced {
  std::optional<T> value;  // none: the token fired first
  shell::TaskHandle handle;
  std::shared_ptr<std::optional<T>> slot;
};

template <class T, class Make>
shell::Task<Raced<T>> race(shell::Runtime& runtime, Make make, const shell::CancelToken& token) {
  auto slot = std::make_shared<std::optional<T>>();
  auto body = [make = std::move(make), slot](shell::CancelToken) -> shell::Task<void> {
    auto pending = make();
    *slot = co_await std::move(pending);
  };
  auto handle = shell::spawn_joinable(runtime, std::move(body));
  auto joined = co_await handle.join_unless(token);
  Raced<T> out;
  out.handle = handle;
  out.slot = slot;
  if (token.cancelled() || !joined) co_return out;
  out.value = *slot;
  co_return out;
}

// Resumes the paused jobs once no recording and no other built-in summary holds the machine. `pending`, the
// pause that a cancelled sweep left running, is awaited first and its job resumed too when it paused.
shell::Task<void> resume_when_clear(std::shared_ptr<jobs::JobManagerBase> manager, std::vector<std::string> ids,
                                    std::chrono::milliseconds poll, shell::TaskHandle pending,
                                    std::shared_ptr<std::optional<PauseResult>> pending_outcome,
                                    std::string pending_id) {
  if (pending.valid()) {
    co_await pending.join();
    if (pending_outcome && *pending_outcome && paused_or_failed(**pending_outcome)) {
      ids.push_back(pending_id);
    }
  }
  if (ids.empty()) co_return;
  bool logged = false;
  while (recording_gate_closed() || jobs::BUILTIN_SUMMARY_GENERATING.load(std::memory_order_acquire)) {
    if (!logged) {
      CZ_INFO("BuiltinPauseGuard: deferring resume of {} job(s) until recording/summary gates clear", ids.size());
      logged = true;
    }
    co_await shell::sleep_for(poll);
  }
  for (const auto& id : ids) {
    if (auto resumed = co_await manager->resume(id); !resumed) {
      CZ_WARN("BuiltinPauseGuard: resume({}) failed: {}", id, resumed.error());
    }
  }
}

void spawn_resume(shell::Runtime& runtime, std::shared_ptr<jobs::JobManagerBase> manager,
                  std::vector<std::string> ids, std::chrono::milliseconds poll, shell::TaskHandle pending = {},
                  std::shared_ptr<std::optional<PauseResult>> pending_outcome = nullptr,
                  std::string pending_id = {}) {
  runtime.spawn_task([manager = std::move(manager), ids = std::move(ids), poll, pending = std::move(pending),
                      pending_outcome = std::move(pending_outcome), pending_id = std::move(pending_id)]() mutable {
    return resume_when_clear(manager, ids, poll, pending, pending_outcome, pending_id);
  });
}

}  // namespace

shell::AsyncMutex& builtin_summary_lock() {
  static shell::AsyncMutex lock;
  return lock;
}

bool is_builtin_summary_generating() { return jobs::BUILTIN_SUMMARY_GENERATING.load(std::memory_order_acquire); }

BuiltinPauseGuard::BuiltinPauseGuard(std::shared_ptr<jobs::JobManagerBase> manager, std::vector<std::string> paused,
                                     shell::Shell& app, std::chrono::milliseconds resume_poll,
                                     shell::AsyncMutex::Guard lock)
    : lock_(std::move(lock)),
      resume_poll_(resume_poll),
      app_(app),
      paused_(std::move(paused)),
      manager_(std::move(manager)) {}

shell::Task<std::unique_ptr<BuiltinPauseGuard>> BuiltinPauseGuard::acquire(shell::Shell& app,
                                                                           const shell::CancelToken& token) {
  static const PauseGuardWaits defaults;
  co_return co_await acquire(app, token, defaults);
}

shell::Task<std::unique_ptr<BuiltinPauseGuard>> BuiltinPauseGuard::acquire(shell::Shell& app,
                                                                           const shell::CancelToken& token,
                                                                           const PauseGuardWaits& waits) {
  auto lock = co_await shell::lock_unless(builtin_summary_lock(), token);
  if (!lock) co_return nullptr;

  std::shared_ptr<jobs::JobManagerBase> manager = app.state().try_get<jobs::JobManagerBase>();
  std::vector<std::string> paused;
  if (!manager) {
    CZ_WARN("BuiltinPauseGuard: JobManager state unavailable; skipping pause");
  } else {
    const auto drain_wait = waits.drain;
    auto drain = [manager, drain_wait] { return manager->wait_for_no_cancelling_jobs(drain_wait); };
    auto drained = co_await race<bool>(app.runtime(), std::move(drain), token);
    if (!drained.value) co_return nullptr;  // the lock goes with `lock`
    if (!*drained.value) {
      CZ_WARN(
          "BuiltinPauseGuard: in-flight Cancelling job(s) did not drain within 35s — proceeding anyway (drain "
          "wedged; expect possible sidecar/engine contention)");
    }
    const std::vector<std::string> ids = co_await manager->pausable_batch_ids();
    if (!ids.empty()) CZ_INFO("BuiltinPauseGuard: pausing {} batch job(s) for built-in summary", ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string id = ids[i];
      const auto park_wait = waits.park;
      auto pause = [manager, id, park_wait]() -> shell::Task<PauseResult> {
        co_return co_await manager->pause_and_wait_parked(id, park_wait);
      };
      auto outcome = co_await race<PauseResult>(app.runtime(), std::move(pause), token);
      if (!outcome.value) {
        CZ_INFO(
            "BuiltinPauseGuard: cancel observed during pause-sweep ({}/{} ids processed) — aborting acquire "
            "without setting global gate",
            i, ids.size());
        // The jobs paused so far (and the one being paused) would otherwise stay paused for good.
        spawn_resume(app.runtime(), manager, std::move(paused), waits.resume_poll, outcome.handle, outcome.slot, id);
        co_return nullptr;
      }
      const PauseResult& result = *outcome.value;
      if (!result) CZ_WARN("BuiltinPauseGuard: pause_and_wait_parked({}) failed: {}", id, result.error());
      if (paused_or_failed(result)) paused.push_back(id);
    }
  }

  jobs::BUILTIN_SUMMARY_GENERATING.store(true, std::memory_order_release);
  (void)app.emit("builtin-summary-started", util::OrderedJson(nullptr));
  co_return std::unique_ptr<BuiltinPauseGuard>(
      new BuiltinPauseGuard(std::move(manager), std::move(paused), app, waits.resume_poll, std::move(*lock)));
}

BuiltinPauseGuard::~BuiltinPauseGuard() {
  jobs::BUILTIN_SUMMARY_GENERATING.store(false, std::memory_order_seq_cst);
  (void)app_.emit("builtin-summary-finished", util::OrderedJson(nullptr));
  if (!paused_.empty() && manager_) {
    CZ_INFO("BuiltinPauseGuard: resuming {} previously-paused job(s)", paused_.size());
    spawn_resume(app_.runtime(), std::move(manager_), std::move(paused_), resume_poll_);
  }
}

}  // namespace corvane::summary
