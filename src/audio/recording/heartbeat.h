// The runtime heartbeat: while a recording runs it measures whether the shared task runtime still schedules work
// on time. A task of its own wakes every 250 ms and records how late each wake-up is (a lag histogram, late
// counts, a window line about once a minute); every 20th tick (5 s) it drives the periodic reports of the
// capture-gap, tap and queue gauges. A watchdog thread ("corvane-rt-watchdog") notices when the ticks stop
// altogether (a "[RT_HEARTBEAT] stall" warning with the runtime's and the queues' figures, then "recovered"), and
// a stop sequence that hangs in one phase for 30 s ("[STOP_PHASE] stuck").
//
// The session owner arms it when a start succeeds and grants it a grace (10 s) when a stop finishes; the tick
// task disarms it when the grace ran out and then logs the session summary and the gauges' end-of-session lines.
// The application exit calls `disarm_if_due(NEVER)` so that a pending grace still writes its summary. Everything
// it produces goes to the log; none of its failures reaches the recording.
//
// Concurrency: counters are relaxed atomics written by the tick task (the stall fields by the watchdog); the lock
// serialises arm, disarm's final check and the watchdog's read of the runtime's figures, and the tick task never
// takes it. The watchdog holds only a weak reference. Clocks are injected through `HeartbeatOptions`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/recording/metrics_time.h"
#include "audio/recording/rate_limiter.h"
#include "audio/session/stop/stop_phase.h"
#include "shell/runtime.h"

namespace corvane::audio::session {
class SessionOwner;
}

namespace corvane::audio::recording {

inline constexpr std::size_t LAG_BUCKETS = 64;
inline constexpr std::uint64_t TICK_MS = 250;
inline constexpr std::uint64_t WINDOW_TICKS = 240;
inline constexpr std::uint64_t REPORT_EVERY_TICKS = 20;
inline constexpr std::uint64_t STALL_MS = 2000;
inline constexpr std::int64_t STUCK_PHASE_MS = 30'000;

// Log-linear buckets, four per power of two: lags below 4 ms are their own bucket; 114,688 ms and more go to 63.
std::size_t lag_bucket(std::uint64_t lag_ms);
// The largest lag bucket `i` holds (bucket 63 reads 131,071).
std::uint64_t bucket_value(std::size_t i);
using LagHistogram = std::array<std::uint32_t, LAG_BUCKETS>;
std::uint64_t percentile(const LagHistogram& histogram, double q);

struct HeartbeatSummary {
  std::uint64_t ticks = 0;
  std::uint64_t late500 = 0;
  std::uint64_t late250 = 0;
  std::uint64_t p50_ms = 0;
  std::uint64_t p99_ms = 0;
  std::uint64_t max_ms = 0;
  std::uint64_t stalls = 0;
  std::uint64_t max_stall_ms = 0;
};

struct HeartbeatOptions {
  std::function<std::uint64_t()> metrics_ms;  // default: the metrics clock
  std::function<std::uint64_t()> beat_ms;     // default: ms since the heartbeat was created
  std::chrono::milliseconds tick_interval{TICK_MS};
  // The gauges' periodic reports (every 20 ticks) and end-of-session summaries; default: the process-wide ones.
  std::function<void(std::uint64_t now)> report_sinks;
  std::function<void(std::uint64_t now, std::uint64_t since)> end_of_session;
  const session::stop_phase::StopPhases* phases = nullptr;  // default: the process-wide marks
  bool spawn_tick_task = true;
  bool spawn_watchdog = true;
};

class Heartbeat : public std::enable_shared_from_this<Heartbeat> {
 public:
  static std::shared_ptr<Heartbeat> create(HeartbeatOptions options = {});
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  ~Heartbeat();

  // Starts (or restarts) measuring on `runtime` (none: the runtime of the calling thread; without one the
  // heartbeat stays unarmed).
  void arm(shell::Runtime* runtime = shell::Runtime::current());
  // The owner's grace effect: when armed, disarm `grace` from now.
  void grant_grace(std::chrono::milliseconds grace);
  // Disarms and logs the summary when the grace deadline passed (heartbeat clock); whether it did.
  bool disarm_if_due(std::uint64_t now_beat_ms);

  void record_tick(std::uint64_t last_beat_ms, std::uint64_t now_beat_ms);
  std::optional<HeartbeatSummary> window_if_due();
  // One round of the watchdog: the stall and stuck-phase checks at the metrics clock's now.
  void watchdog_check();

  HeartbeatSummary session_summary() const;
  bool armed() const { return armed_.load(); }
  bool task_running() const { return task_running_.load(); }
  std::uint64_t beat_now() const { return options_.beat_ms(); }
  std::uint64_t generation() const { return generation_.load(); }

 private:
  explicit Heartbeat(HeartbeatOptions options);
  HeartbeatSummary take_summary_locked() const;
  void emit_summaries(const HeartbeatSummary& summary, std::uint64_t since);
  void reset_counters_locked();
  void spawn_tick_task(shell::Runtime& runtime);
  void start_watchdog_locked();
  static void watchdog_loop(std::weak_ptr<Heartbeat> weak);
  static shell::Task<void> run(std::shared_ptr<Heartbeat> self, std::uint64_t task_id);

  HeartbeatOptions options_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::int64_t> grace_deadline_{-1};
  std::atomic<std::uint64_t> grace_started_{0};
  std::atomic<std::uint64_t> last_tick_{0};
  std::atomic<std::uint64_t> session_ticks_{0}, session_late500_{0}, session_late250_{0}, session_max_lag_{0};
  std::atomic<std::uint64_t> stalls_{0}, max_stall_{0};
  std::array<std::atomic<std::uint32_t>, LAG_BUCKETS> session_histogram_{};
  std::atomic<std::uint64_t> window_ticks_{0}, window_late500_{0}, window_late250_{0}, window_max_lag_{0};
  std::array<std::atomic<std::uint32_t>, LAG_BUCKETS> window_histogram_{};
  RateLimiter late_limiter_{10'000};
  RateLimiter stall_limiter_{10'000};
  RateLimiter stuck_limiter_{60'000};
  mutable std::mutex mutex_;
  std::optional<std::size_t> runtime_workers_;
  bool watchdog_started_ = false;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> task_running_{false};
  std::atomic<std::uint64_t> task_id_{0};  // the tick task that may run; an older one ends at its next tick
  // The watchdog's own state.
  bool in_stall_ = false;
  std::uint64_t stall_began_tick_ = 0;
};

// The process-wide heartbeat (created on first use, never dropped).
const std::shared_ptr<Heartbeat>& heartbeat();
// The application exit: a pending grace ends at once with its summary.
void disarm_heartbeat_at_exit();
// Installs the owner's arm and grace hooks on the process-wide heartbeat.
void install_heartbeat_hooks(session::SessionOwner& owner);

}  // namespace corvane::audio::recording
