// The microphone detector: a background loop on the task runtime that polls the platform probe (platform.h) at
// the check interval, compares each poll with the previous one and hands every change to one callback as a
// DetectionEvent: a `MicStopped` per application that let go (first), then one `MicStarted` with all that took
// the microphone. An application that stays but changes its name raises nothing.
//
// Every poll runs under a watchdog of three intervals (at least 15 s). A poll that overruns it, throws or fails
// only counts as a failed poll: the loop goes on. A probe abandoned by the watchdog runs on to its end on its
// worker thread and its result is dropped; until it has ended, polls start no second probe and fail with
// "previous probe still running", so a stuck sound server holds one worker thread, not one per poll. A failed poll
// leaves the previous list as it was, so it never raises `MicStopped`.
//
// Health: after 3 failed polls in a row the probe is reinitialised (once per run of failures), after 6 the
// detector is degraded (logged once per run); the first successful poll resets both and logs the recovery.
//
// Lifecycle: `start` spawns the loop (the first poll at once, then one per interval); `start` while running only
// warns; `stop` cancels the loop at its current wait (a sleep, the probe being awaited), after which no event is
// raised. Dropping the detector stops it. Waits go through the injected DetectorClock, so tests drive time.
//
// Concurrency: every method may be called from any thread or task. A poll holds the ignore list's read lock for
// its whole length and, after the probe, the previous list's write lock; set_ignored_apps takes them in the same
// order, so it waits for a running poll. The callback is called inside the poll with both locks held: it must
// return quickly and must not call set_ignored_apps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "detection/platform.h"
#include "detection/types.h"
#include "shell/runtime.h"
#include "shell/task_handle.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::detection {

// Where the detector waits: the pause between polls and the watchdog of each poll. Unset: the runtime's timers.
struct DetectorClock {
  // Waits `duration`; throws shell::TaskCancelled when the token is (or becomes) cancelled.
  std::function<shell::Task<void>(const shell::CancelToken&, std::chrono::steady_clock::duration)> sleep;
};

using DetectionCallback = std::function<void(const DetectionEvent&)>;

inline constexpr std::uint64_t DEFAULT_CHECK_INTERVAL_SECONDS = 5;
inline constexpr std::uint32_t REINITIALIZE_AFTER_FAILURES = 3;
inline constexpr std::uint32_t DEGRADED_AFTER_FAILURES = 6;

// The watchdog of one poll in seconds: 3 × interval, but 15 when that is 15 or less; none (no limit) when the
// product overflows.
std::optional<std::uint64_t> watchdog_seconds(std::uint64_t interval_seconds);

struct DetectionHealth {
  bool degraded = false;
  std::uint32_t consecutive_failures = 0;
  bool operator==(const DetectionHealth&) const = default;
};
// {"degraded": ..., "consecutive_failures": ...}
util::OrderedJson to_json(const DetectionHealth& health);

class MicrophoneDetector {
 public:
  explicit MicrophoneDetector(std::shared_ptr<PlatformDetector> platform, DetectorClock clock = {});
  ~MicrophoneDetector();  // stop()
  MicrophoneDetector(const MicrophoneDetector&) = delete;
  MicrophoneDetector& operator=(const MicrophoneDetector&) = delete;

  // Replaces the ignore patterns and removes, without events, every application of the previous list that a new
  // pattern matches (so removing the pattern later makes it appear as `MicStarted` again).
  shell::Task<void> set_ignored_apps(const std::vector<std::string>& apps);
  // Stores the interval within 1..60 seconds (0 gives 1), warning when it had to move the value.
  shell::Task<void> set_check_interval(std::uint64_t seconds);
  // Installs (or replaces) the callback; a running loop keeps the one installed when it started.
  void set_callback(DetectionCallback callback);

  void start(shell::Runtime& runtime);
  void stop();
  bool is_running() const;

  // One poll (the callback as installed now). Errors: the probe's, "previous probe still running". Cancelling
  // `token` leaves the poll at its await of the probe (TaskCancelled).
  shell::Task<util::Status> check_mic_usage(shell::Runtime& runtime, const shell::CancelToken& token);
  // Counts a poll's outcome towards the health state (reinitialising the probe at the third failure in a row).
  void note_poll_outcome(bool success);
  DetectionHealth health() const;
  // Forgets the previous list, so the next successful poll reports every current user as `MicStarted`.
  shell::Task<void> rearm();

  const std::shared_ptr<PlatformDetector>& platform() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::mutex task_mutex_;
  std::optional<shell::TaskHandle> task_;
};

}  // namespace corvane::detection
