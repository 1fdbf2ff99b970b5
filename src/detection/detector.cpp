/*
 * Runs the polling loop that turns platform probe results into start and stop events for one
 * callback. The loop task awaits guarded_poll, which puts a watchdog timer around poll_once;
 * poll_once runs the probe, compares its result with the stored list, raises the events and then
 * replaces the list. The outcome goes to note_outcome, which drives reinitialisation and the
 * degraded flag. State sits in one shared object held by the detector and the loop, and the public
 * methods change it under its locks or through atomics.
 */
#include "detection/detector.h"

#include <algorithm>
#include <exception>

#include <fmt/ranges.h>

#include "detection/app_rules.h"
#include "util/log.h"

namespace corvane::detection {

// Everything the loop task shares with the detector: the loop holds its own reference, so a poll in flight never
// outlives what it touches.
struct MicrophoneDetector::Shared {
  std::shared_ptr<PlatformDetector> platform;
  DetectorClock clock;

  // Each of the three async locks guards the field declared right after it. Where two are held
  // together, ignored_lock is taken before previous_lock; interval_lock is taken alone.
  shell::AsyncRwLock ignored_lock;
  std::vector<std::string> ignored_apps;
  shell::AsyncRwLock interval_lock;
  std::uint64_t check_interval = DEFAULT_CHECK_INTERVAL_SECONDS;
  shell::AsyncRwLock previous_lock;
  // The baseline for the next comparison. It starts empty, so the first successful poll reports
  // every application it finds as started.
  std::vector<DetectedApp> previous_apps;

  std::atomic<bool> is_running{false};
  std::atomic<std::uint32_t> consecutive_failures{0};
  // Together with `degraded` this is a latch: set once in a run of failures and cleared by the
  // next success.
  std::atomic<bool> reinit_attempted{false};
  std::atomic<bool> degraded{false};
  // Set while a probe runs on its worker, also one that the watchdog abandoned.
  std::shared_ptr<std::atomic<bool>> probe_running = std::make_shared<std::atomic<bool>>(false);

  std::mutex callback_mutex;
  std::shared_ptr<const DetectionCallback> callback;

  // Returns a copy of the pointer, so the mutex is held for the copy and not while the callback
  // runs.
  std::shared_ptr<const DetectionCallback> current_callback() {
    std::lock_guard lock(callback_mutex);
    return callback;
  }
};

namespace {

constexpr std::string_view kLogTarget = "corvane::detection::detector";

using Shared = MicrophoneDetector::Shared;

bool listed(const std::vector<DetectedApp>& list, const DetectedApp& app) {
  return std::any_of(list.begin(), list.end(), [&](const DetectedApp& other) { return same_app(other, app); });
}

// Keeps the order of `from`. Called both ways round: with previous [A, B] and current [B, C], the
// stopped list is [A] and the started list is [C].
std::vector<DetectedApp> missing_from(const std::vector<DetectedApp>& from, const std::vector<DetectedApp>& other) {
  std::vector<DetectedApp> out;
  for (const auto& app : from) {
    if (!listed(other, app)) out.push_back(app);
  }
  return out;
}

// In one run of failures, polls 1 and 2 are just counted, poll 3 reinitialises the probe, 4 and 5
// are counted, and poll 6 marks the detector degraded. A success after that logs a recovery from 6
// failures.
void note_outcome(Shared& s, bool success) {
  if (success) {
    const auto failures = s.consecutive_failures.exchange(0);
    const bool reinitialised = s.reinit_attempted.exchange(false);
    const bool degraded = s.degraded.exchange(false);
    if (failures > 0 || reinitialised || degraded) {
      CZ_INFO("detection recovered after {} consecutive failures", failures);
    }
    return;
  }
  // fetch_add returns the count before the addition, hence the + 1. Concurrent callers get
  // different values of `n`, so one of them sees the exact threshold.
  const auto n = s.consecutive_failures.fetch_add(1) + 1;
  if (n == REINITIALIZE_AFTER_FAILURES && !s.reinit_attempted.exchange(true)) {
    CZ_WARN("meeting detection: {} consecutive probe failures, attempting reinitialize", n);
    s.platform->reinitialize();
  } else if (n == DEGRADED_AFTER_FAILURES && !s.degraded.exchange(true)) {
    CZ_ERROR("meeting detection degraded: {} consecutive probe failures; last recovery attempt failed", n);
  }
}

// One poll. References stay valid for the whole await: their owners (the detector's shared state, the loop's
// frame) outlive it.
shell::Task<util::Status> poll_once(Shared& s, const DetectionCallback* callback, shell::Runtime& runtime,
                                    const shell::CancelToken& token) {
  auto ignored = co_await s.ignored_lock.read();
  // Taking the lock involves no token, so a cancel that came during the wait is noticed here. It
  // must come before probe_running is claimed: a throw at this point leaves the flag untouched.
  token.throw_if_cancelled();
  // The exchange tests and claims the flag in one step. On failure the flag stays set, because it
  // belongs to the probe that is still running.
  if (s.probe_running->exchange(true)) co_return util::fail(std::string("previous probe still running"));
  std::vector<std::string> patterns = s.ignored_apps;
  auto platform = s.platform;
  // Captures the flag's own shared pointer and not `s`, so a probe that ends after the detector
  // and its shared state are gone can still clear it.
  std::function<void()> on_end = [running = s.probe_running] { running->store(false); };
  auto probe = detect_mic_usage(runtime, std::move(platform), std::move(patterns), token, std::move(on_end));
  auto current = co_await std::move(probe);
  if (!current) co_return util::fail(current.error());

  auto previous_guard = co_await s.previous_lock.write();
  // A cancel that arrived while the lock was awaited ends the poll here, before an event is raised
  // or the list changes.
  token.throw_if_cancelled();
  auto& previous = s.previous_apps;
  // Equal sizes and one direction would not be enough: with previous [A, B] and current [A, A],
  // every current entry is listed, and just the reverse check finds that B is gone.
  const bool same = current->size() == previous.size() &&
                    std::all_of(current->begin(), current->end(), [&](auto& a) { return listed(previous, a); }) &&
                    std::all_of(previous.begin(), previous.end(), [&](auto& a) { return listed(*current, a); });
  if (same) co_return util::ok();

  auto started = missing_from(*current, previous);
  auto stopped = missing_from(previous, *current);
  // The pointer is null when no callback was installed, and the function inside can itself be
  // empty; calling an empty std::function throws. Without a callback the list is still brought up
  // to date below.
  if (callback && *callback) {
    // Each stop event carries the full current list, including applications that have just
    // started. When A hands over to B, the stop of A therefore reports B as remaining, not an
    // empty list.
    for (const auto& app : stopped) {
      CZ_INFO("Microphone usage stopped: {} ({} apps remaining)", app.name, current->size());
      (*callback)(MicStopped{app, *current});
    }
    if (!started.empty()) {
      std::vector<std::string> names;
      for (const auto& app : started) names.push_back(app.name);
      CZ_INFO("New microphone usage detected: {} (total apps: {})", fmt::join(names, ", "), current->size());
      (*callback)(MicStarted{std::move(started), *current});
    }
  }
  // Comes after the callbacks, so if one throws, the old list stays and the next poll finds the
  // same differences again.
  previous = std::move(*current);
  co_return util::ok();
}

// Cancels the watchdog's timer however the poll ends.
struct WatchdogTimer {
  std::optional<shell::TaskHandle> task;
  ~WatchdogTimer() {
    if (task) task->cancel();
  }
};

// One poll under the watchdog, its outcome logged and counted. Throws TaskCancelled only when the loop itself is
// cancelled.
shell::Task<void> guarded_poll(Shared& s, const DetectionCallback* callback, shell::Runtime& runtime,
                               const shell::CancelToken& loop_token, std::uint64_t interval) {
  const auto limit = watchdog_seconds(interval);
  // Cancelling the child ends this poll without ending the loop, while a cancel of the loop still
  // reaches the poll.
  const shell::CancelToken poll_token = loop_token.child();
  // Tells a cancel by the watchdog from one by the loop. It is shared because the timer task may
  // still hold it after this frame has ended.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  WatchdogTimer watchdog;
  if (limit) {
    watchdog.task = shell::spawn_joinable(
        runtime, [sleep = s.clock.sleep, poll_token, fired, seconds = *limit](shell::CancelToken token) -> shell::Task<void> {
          co_await sleep(token, std::chrono::seconds(seconds));
          // Must be set before the cancel: the poll that the cancel wakes reads it, and finding
          // false it would rethrow and end the whole loop.
          fired->store(true);
          poll_token.cancel();
        });
  }

  enum class End { Ok, Failed, Overran, Panicked } end = End::Ok;
  std::string why;
  try {
    auto outcome = co_await poll_once(s, callback, runtime, poll_token);
    if (!outcome) {
      end = End::Failed;
      why = outcome.error();
    }
  } catch (const shell::TaskCancelled&) {
    // A cancelled loop wins even when the watchdog has fired as well, so stopping is not mistaken
    // for an overrun.
    if (loop_token.cancelled() || !fired->load()) throw;
    end = End::Overran;
  } catch (const std::exception& e) {
    end = End::Panicked;
    why = e.what();
  } catch (...) {
    end = End::Panicked;
    why = "non-string panic payload";
  }

  switch (end) {
    case End::Ok:
      CZ_TRACE("Detection check completed successfully");
      break;
    case End::Failed:
      CZ_ERROR("Error during microphone detection: {}", why);
      break;
    case End::Overran:
      // `limit` holds a value here, because this end needs `fired`, which is set by the timer that
      // is spawned when there is a limit.
      CZ_WARN("Microphone detection poll exceeded watchdog ({}s) — treating as failed poll", *limit);
      break;
    case End::Panicked:
      CZ_ERROR("Microphone detection poll panicked: {} — treating as failed poll", why);
      break;
  }
  // A rethrown TaskCancelled skips this line, so stopping the detector does not count as a failed
  // poll.
  note_outcome(s, end == End::Ok);
}

shell::Task<void> run_loop(Shared& s, const DetectionCallback* callback, shell::Runtime& runtime,
                           const shell::CancelToken& token) {
  CZ_INFO("Detection background task started (time-based polling)");
  for (;;) {
    if (!s.is_running.load()) {
      CZ_INFO("Microphone detection background task stopped");
      co_return;
    }
    // Read once per round and used for both the watchdog and the pause, so a change made during a
    // poll or pause applies from the next round. The inner scope releases the lock before the poll
    // begins.
    std::uint64_t interval = 0;
    {
      auto guard = co_await s.interval_lock.read();
      interval = s.check_interval;
    }
    token.throw_if_cancelled();
    CZ_TRACE("Detection loop iteration (interval: {}s)", interval);
    co_await guarded_poll(s, callback, runtime, token, interval);
    CZ_TRACE("Waiting {}s until next check", interval);
    // The pause begins when the poll has ended: a poll of 2 s with an interval of 5 s gives one
    // poll every 7 s.
    co_await s.clock.sleep(token, std::chrono::seconds(interval));
  }
}

}  // namespace

std::optional<std::uint64_t> watchdog_seconds(std::uint64_t interval_seconds) {
  // Tests before multiplying, since the unsigned product would wrap silently. Stored intervals lie
  // in 1..60, so the loop's own limits lie in 15..180 s: 5 gives 15 and 20 gives 60.
  if (interval_seconds > UINT64_MAX / 3) return std::nullopt;
  return std::max<std::uint64_t>(interval_seconds * 3, 15);
}

util::OrderedJson to_json(const DetectionHealth& health) {
  util::OrderedJson doc = util::OrderedJson::object();
  doc["degraded"] = health.degraded;
  doc["consecutive_failures"] = health.consecutive_failures;
  return doc;
}

MicrophoneDetector::MicrophoneDetector(std::shared_ptr<PlatformDetector> platform, DetectorClock clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->platform = std::move(platform);
  shared_->clock = std::move(clock);
  if (!shared_->clock.sleep) {
    shared_->clock.sleep = [](const shell::CancelToken& token, std::chrono::steady_clock::duration duration) {
      return shell::sleep_for(token, duration);
    };
  }
}

MicrophoneDetector::~MicrophoneDetector() {
  if (is_running()) stop();
}

shell::Task<void> MicrophoneDetector::set_ignored_apps(const std::vector<std::string>& apps) {
  auto shared = shared_;
  // `apps` is a reference that is read after this wait, so the caller's vector must live until the
  // task has finished.
  auto ignored = co_await shared->ignored_lock.write();
  shared->ignored_apps = apps;
  CZ_INFO("Updated ignored apps list: {} apps", shared->ignored_apps.size());
  auto previous = co_await shared->previous_lock.write();
  const auto before = shared->previous_apps.size();
  // Without this purge, the next poll that leaves a newly ignored application out would report it
  // as stopped.
  std::erase_if(shared->previous_apps, [&](const DetectedApp& app) {
    return std::any_of(shared->ignored_apps.begin(), shared->ignored_apps.end(), [&](const std::string& pattern) {
      return matches_ignore_pattern(pattern, app.bundle_id, app.name);
    });
  });
  if (const auto purged = before - shared->previous_apps.size(); purged > 0) {
    CZ_INFO("Purged {} tracked app(s) matching newly ignored apps", purged);
  }
}

shell::Task<void> MicrophoneDetector::set_check_interval(std::uint64_t seconds) {
  auto shared = shared_;
  const std::uint64_t used = std::clamp<std::uint64_t>(seconds, 1, 60);
  if (used != seconds) CZ_WARN("check_interval_seconds {} out of range, clamped to {}", seconds, used);
  auto guard = co_await shared->interval_lock.write();
  shared->check_interval = used;
  CZ_INFO("Updated check interval to {} seconds", used);
}

void MicrophoneDetector::set_callback(DetectionCallback callback) {
  std::lock_guard lock(shared_->callback_mutex);
  shared_->callback = std::make_shared<const DetectionCallback>(std::move(callback));
}

void MicrophoneDetector::start(shell::Runtime& runtime) {
  // Test and set in one step, so of two simultaneous calls just one spawns a loop.
  if (shared_->is_running.exchange(true)) {
    CZ_WARN("Microphone detection already running");
    return;
  }
  CZ_INFO("Starting microphone detection on platform: {}", shared_->platform->platform_name());
  // The loop owns its share of the state and of the callback, but holds the runtime by plain
  // pointer, so the runtime must outlive the loop.
  auto handle = shell::spawn_joinable(runtime, [shared = shared_, callback = shared_->current_callback(),
                                                runtime = &runtime](shell::CancelToken token) -> shell::Task<void> {
    co_await run_loop(*shared, callback.get(), *runtime, token);
  });
  std::lock_guard lock(task_mutex_);
  task_ = std::move(handle);  // an older handle is dropped, not cancelled
}

void MicrophoneDetector::stop() {
  shared_->is_running.store(false);
  std::optional<shell::TaskHandle> task;
  {
    std::lock_guard lock(task_mutex_);
    // std::exchange leaves the member empty, where a plain move would leave it engaged with a
    // moved-from handle. A second stop then finds nothing to cancel, and the cancel itself runs
    // outside the mutex.
    task = std::exchange(task_, std::nullopt);
  }
  if (task) task->cancel();
  CZ_INFO("Stopping microphone detection");
}

bool MicrophoneDetector::is_running() const { return shared_->is_running.load(); }

shell::Task<util::Status> MicrophoneDetector::check_mic_usage(shell::Runtime& runtime,
                                                               const shell::CancelToken& token) {
  // Goes straight to poll_once, so there is no watchdog and the result is not counted; a caller
  // that wants it counted calls note_poll_outcome. It shares the previous list with the loop, so a
  // change reported here is not reported again by the loop.
  auto shared = shared_;
  auto callback = shared->current_callback();
  co_return co_await poll_once(*shared, callback.get(), runtime, token);
}

void MicrophoneDetector::note_poll_outcome(bool success) { note_outcome(*shared_, success); }

DetectionHealth MicrophoneDetector::health() const {
  return {shared_->degraded.load(), shared_->consecutive_failures.load()};
}

shell::Task<void> MicrophoneDetector::rearm() {
  auto shared = shared_;
  auto guard = co_await shared->previous_lock.write();
  // A poll whose probe is still running takes this lock afterwards, so that same poll already
  // compares with the empty list.
  shared->previous_apps.clear();
  CZ_INFO("Detector re-armed — current mic users will re-fire MicStarted on next poll");
}

const std::shared_ptr<PlatformDetector>& MicrophoneDetector::platform() const { return shared_->platform; }

}  // namespace corvane::detection
