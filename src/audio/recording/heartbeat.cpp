/*
 * Measures how late a 250 ms task wakes on the shared runtime and logs the result, while a
 * separate thread notices when the wake-ups stop. arm() clears the counters and starts the tick
 * task if none runs; run() then passes its wake-ups to record_tick, and the watchdog compares
 * last_tick_ with the clock. grant_grace sets a deadline, and whichever of disarm_if_due or a new
 * arm() gets mutex_ first takes that session's summary, so it is logged once. Lags and the grace
 * deadline use beat_ms; last_tick_, the log limiters and report times use metrics_ms, and values
 * of the two clocks must not be mixed.
 */
#include "audio/recording/heartbeat.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/recording/capture_gap_registry.h"
#include "audio/recording/queue_gauges.h"
#include "audio/recording/tap_registry.h"
#include "audio/session/session_owner.h"
#include "util/thread_name.h"

namespace corvane::audio::recording {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::reliability_metrics::heartbeat";
constexpr auto WATCHDOG_PERIOD = std::chrono::seconds(1);

// Buckets are loaded one by one, so a copy made while the tick task records may miss a tick that
// the other counters already hold.
LagHistogram copy(const std::array<std::atomic<std::uint32_t>, LAG_BUCKETS>& histogram) {
  LagHistogram out{};
  for (std::size_t i = 0; i < LAG_BUCKETS; ++i) out[i] = histogram[i].load(std::memory_order_relaxed);
  return out;
}

void default_report_sinks(std::uint64_t now) {
  tap_registry().report_if_due(now);
  capture_gap_registry().report_if_due(now);
  queue_reporter().report_if_due(queue_gauges(), now, transcription_backlog());
}

void default_end_of_session(std::uint64_t now, std::uint64_t since) {
  tap_registry().emit_summary(since);
  capture_gap_registry().emit_summary(now, since);
}

// A mark in one of the three excluded phases is not reported as stuck, however old it gets. The
// range check comes first, so an out-of-range value never reaches phase_name in watchdog_check.
bool phase_can_stick(std::uint8_t phase) {
  using namespace session::stop_phase;
  return phase < PHASE_COUNT && phase != DrainStarted && phase != StoppingFinished && phase != StopComplete;
}
}  // namespace

std::size_t lag_bucket(std::uint64_t lag_ms) {
  if (lag_ms < 4) return static_cast<std::size_t>(lag_ms);
  // k is the position of the highest set bit and s the two bits below it. A lag of 300 gives k = 8
  // and s = 0, so bucket 4 * 7 + 0 = 28, which holds 256 to 319.
  const std::size_t k = static_cast<std::size_t>(std::bit_width(lag_ms)) - 1;
  const std::size_t s = static_cast<std::size_t>((lag_ms >> (k - 2)) & 3);
  return std::min<std::size_t>(4 * (k - 1) + s, LAG_BUCKETS - 1);
}

std::uint64_t bucket_value(std::size_t i) {
  if (i < 4) return i;
  // Inverts lag_bucket to the bucket's upper edge: bucket 28 gives (0 + 5) * 64 - 1 = 319.
  return ((i & 3) + 5) * (std::uint64_t{1} << ((i >> 2) - 1)) - 1;
}

// The result is a bucket's upper edge, not a measured lag, so it can exceed the recorded maximum:
// a lag of 300 reads as 319. Without a bucket to report it is 0.
std::uint64_t percentile(const LagHistogram& histogram, double q) {
  const auto bucket = percentile_bucket(histogram, q);
  return bucket ? bucket_value(*bucket) : 0;
}

Heartbeat::Heartbeat(HeartbeatOptions options) : options_(std::move(options)) {
  if (!options_.metrics_ms) options_.metrics_ms = [] { return metrics_ms(); };
  if (!options_.beat_ms) {
    const auto created = std::chrono::steady_clock::now();
    options_.beat_ms = [created] {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created).count());
    };
  }
  if (!options_.report_sinks) options_.report_sinks = default_report_sinks;
  if (!options_.end_of_session) options_.end_of_session = default_end_of_session;
  if (!options_.phases) options_.phases = &session::stop_phase::marks();
}

// The object must be owned by a shared_ptr, because the tick task and the watchdog get their
// references through shared_from_this and weak_from_this.
std::shared_ptr<Heartbeat> Heartbeat::create(HeartbeatOptions options) {
  return std::shared_ptr<Heartbeat>(new Heartbeat(std::move(options)));
}

Heartbeat::~Heartbeat() { wake_.notify_all(); }

// The caller holds mutex_. That does not stop the tick task, which updates these atomics without
// the lock.
void Heartbeat::reset_counters_locked() {
  for (auto* counter : {&session_ticks_, &session_late500_, &session_late250_, &session_max_lag_, &stalls_,
                        &max_stall_, &window_ticks_, &window_late500_, &window_late250_, &window_max_lag_}) {
    counter->store(0, std::memory_order_relaxed);
  }
  for (auto& bucket : session_histogram_) bucket.store(0, std::memory_order_relaxed);
  for (auto& bucket : window_histogram_) bucket.store(0, std::memory_order_relaxed);
}

HeartbeatSummary Heartbeat::take_summary_locked() const { return session_summary(); }

HeartbeatSummary Heartbeat::session_summary() const {
  const LagHistogram histogram = copy(session_histogram_);
  HeartbeatSummary out;
  out.ticks = session_ticks_.load(std::memory_order_relaxed);
  out.late500 = session_late500_.load(std::memory_order_relaxed);
  out.late250 = session_late250_.load(std::memory_order_relaxed);
  out.p50_ms = percentile(histogram, 0.5);
  out.p99_ms = percentile(histogram, 0.99);
  out.max_ms = session_max_lag_.load(std::memory_order_relaxed);
  out.stalls = stalls_.load(std::memory_order_relaxed);
  out.max_stall_ms = max_stall_.load(std::memory_order_relaxed);
  return out;
}

void Heartbeat::arm(shell::Runtime* runtime) {
  if (!runtime) {
    CZ_DEBUG("[RT_HEARTBEAT] arm_skipped reason=no_runtime");
    return;
  }
  std::optional<std::pair<HeartbeatSummary, std::uint64_t>> ending;
  {
    std::lock_guard lock(mutex_);
    // A new recording began within the previous one's grace. Its summary must be taken before the
    // reset below, which would wipe the counts.
    if (armed_.load() && grace_deadline_.load() >= 0) {
      ending = std::make_pair(take_summary_locked(), grace_started_.load());
    }
    // Makes a disarm_if_due that read its values before this arm fail its check under the lock, so
    // it cannot end the new session.
    generation_.fetch_add(1);
    grace_deadline_.store(-1);
    reset_counters_locked();
    // Set before armed_ becomes true, so that the watchdog does not take the idle time since the
    // last session for a stall.
    last_tick_.store(options_.metrics_ms());
    runtime_workers_ = runtime->worker_count();
    armed_.store(true);
    // A task still running from the previous session is kept and goes on ticking for this one; a
    // second would count ticks twice.
    if (!task_running_.exchange(true)) {
      if (options_.spawn_tick_task) {
        spawn_tick_task(*runtime);
      }
    }
    if (options_.spawn_watchdog) start_watchdog_locked();
  }
  wake_.notify_all();
  if (ending) emit_summaries(ending->first, ending->second);
}

void Heartbeat::start_watchdog_locked() {
  if (watchdog_started_) return;
  auto started = util::spawn_detached_thread("corvane-rt-watchdog",
                                             [weak = weak_from_this()] { watchdog_loop(weak); });
  if (!started) {
    // watchdog_started_ stays false here, so the next arm tries again; ticks are measured
    // meanwhile without stall detection.
    CZ_WARN("[RT_HEARTBEAT] watchdog_spawn_failed error_kind={}", started.error());
    return;
  }
  watchdog_started_ = true;
}

void Heartbeat::grant_grace(std::chrono::milliseconds grace) {
  if (!armed_.load()) return;
  const auto now = static_cast<std::int64_t>(options_.beat_ms());
  std::int64_t deadline = 0;
  // A deadline that does not fit becomes -1, which means none: the heartbeat then stays armed.
  // Normally, a beat clock at 5,000 and a grace of 10,000 ms give 15,000.
  if (__builtin_add_overflow(now, static_cast<std::int64_t>(grace.count()), &deadline)) deadline = -1;
  // Stored before the deadline, so whoever sees the new deadline also sees the matching start
  // time.
  grace_started_.store(options_.metrics_ms());
  grace_deadline_.store(deadline);
}

bool Heartbeat::disarm_if_due(std::uint64_t now_beat_ms) {
  const std::uint64_t generation = generation_.load();
  const std::int64_t deadline = grace_deadline_.load();
  // Checked without the lock, so that an ordinary tick does not wait for mutex_. With no grace
  // pending even the largest time disarms nothing.
  if (deadline < 0 || now_beat_ms < static_cast<std::uint64_t>(deadline)) return false;
  HeartbeatSummary summary;
  std::uint64_t since = 0;
  {
    std::lock_guard lock(mutex_);
    // Between the reads above and the lock, another arm, grace or disarm may have come in; any of
    // them makes this call give up.
    if (generation_.load() != generation || grace_deadline_.load() != deadline || !armed_.load()) return false;
    summary = take_summary_locked();
    since = grace_started_.load();
    grace_deadline_.store(-1);
    armed_.store(false);
    task_running_.store(false);
  }
  wake_.notify_all();
  // Runs after mutex_ is released, so the end_of_session callback can take its time or call back
  // into the heartbeat without a deadlock.
  emit_summaries(summary, since);
  return true;
}

void Heartbeat::emit_summaries(const HeartbeatSummary& s, std::uint64_t since) {
  CZ_INFO("[RT_HEARTBEAT] summary ticks={} late500={} late250={} p99_ms={} max_ms={} stalls={} max_stall_ms={}",
          s.ticks, s.late500, s.late250, s.p99_ms, s.max_ms, s.stalls, s.max_stall_ms);
  options_.end_of_session(options_.metrics_ms(), since);
}

void Heartbeat::record_tick(std::uint64_t last, std::uint64_t now) {
  // Ticks at 1,000 and 1,600 give a lag of 600 - 250 = 350, counted in late250 but not in late500.
  // An early tick counts as 0, and a lag of exactly 250 is not late.
  const std::uint64_t lag = now >= last + TICK_MS ? now - (last + TICK_MS) : 0;
  last_tick_.store(options_.metrics_ms());
  session_ticks_.fetch_add(1, std::memory_order_relaxed);
  window_ticks_.fetch_add(1, std::memory_order_relaxed);
  const std::size_t bucket = lag_bucket(lag);
  session_histogram_[bucket].fetch_add(1, std::memory_order_relaxed);
  window_histogram_[bucket].fetch_add(1, std::memory_order_relaxed);
  (void)raise_to(session_max_lag_, lag);
  (void)raise_to(window_max_lag_, lag);
  if (lag <= TICK_MS) return;
  session_late250_.fetch_add(1, std::memory_order_relaxed);
  window_late250_.fetch_add(1, std::memory_order_relaxed);
  if (lag <= 2 * TICK_MS) return;
  session_late500_.fetch_add(1, std::memory_order_relaxed);
  window_late500_.fetch_add(1, std::memory_order_relaxed);
  if (auto suppressed = late_limiter_.allow(options_.metrics_ms())) {
    CZ_WARN("[RT_HEARTBEAT] late_tick lag_ms={}{}", lag, suffix(*suppressed));
  }
}

// Called from the tick task right after record_tick, so no tick falls between copying the
// histogram and clearing it.
std::optional<HeartbeatSummary> Heartbeat::window_if_due() {
  if (window_ticks_.load(std::memory_order_relaxed) < WINDOW_TICKS) return std::nullopt;
  const LagHistogram histogram = copy(window_histogram_);
  HeartbeatSummary out;
  out.ticks = window_ticks_.exchange(0, std::memory_order_relaxed);
  out.late500 = window_late500_.exchange(0, std::memory_order_relaxed);
  out.late250 = window_late250_.exchange(0, std::memory_order_relaxed);
  out.p50_ms = percentile(histogram, 0.5);
  out.p99_ms = percentile(histogram, 0.99);
  out.max_ms = window_max_lag_.exchange(0, std::memory_order_relaxed);
  // The stall figures are not reset here: they cover the session so far, not the window.
  out.stalls = stalls_.load(std::memory_order_relaxed);
  out.max_stall_ms = max_stall_.load(std::memory_order_relaxed);
  for (auto& bucket : window_histogram_) bucket.store(0, std::memory_order_relaxed);
  return out;
}

void Heartbeat::spawn_tick_task(shell::Runtime& runtime) {
  auto self = shared_from_this();
  // The new id makes an older task that is still waiting end at its next wake-up instead of
  // ticking beside this one. The task's reference keeps the heartbeat alive until it ends.
  const std::uint64_t id = task_id_.fetch_add(1) + 1;
  runtime.spawn_task([self, id] { return run(self, id); });
}

shell::Task<void> Heartbeat::run(std::shared_ptr<Heartbeat> self, std::uint64_t task_id) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();  // the first tick is immediate
  std::uint64_t last = self->options_.beat_ms();
  std::uint64_t n = 0;
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const std::uint64_t now = self->options_.beat_ms();
    // Comes before record_tick, so the wake-up that ends the session is not counted in its
    // summary.
    if (self->disarm_if_due(now)) co_return;
    // Disarmed by someone else (the application exit): a later arm started or starts a fresh task.
    if (!self->task_running_.load() || self->task_id_.load() != task_id) co_return;
    self->record_tick(last, now);
    last = now;
    ++n;
    // Time spent in the sinks shows up in the next lag: the next wake-up is due 250 ms after they
    // return, but its lag is measured from `now`. Sinks taking 40 ms add about 40 ms.
    if (n % REPORT_EVERY_TICKS == 0) self->options_.report_sinks(self->options_.metrics_ms());
    if (auto window = self->window_if_due()) {
      CZ_INFO("[RT_HEARTBEAT] window ticks={} p50_ms={} p99_ms={} max_ms={} late500={} late250={}", window->ticks,
              window->p50_ms, window->p99_ms, window->max_ms, window->late500, window->late250);
    }
    // After a late tick the next one is due a full interval later: no catch-up bursts.
    due = std::chrono::steady_clock::now() + self->options_.tick_interval;
  }
}

void Heartbeat::watchdog_check() {
  if (!armed_.load()) {
    in_stall_ = false;
    return;
  }
  const std::uint64_t now = options_.metrics_ms();
  const std::uint64_t last = last_tick_.load();
  const std::uint64_t gap = sat_sub(now, last);
  if (gap <= STALL_MS) {
    if (in_stall_) {
      // Measured from the last tick before the stall to the newest one: ticks stopping at 10,000
      // with the newest at 15,000 give 5,000 ms.
      const std::uint64_t lasted = sat_sub(last, stall_began_tick_);
      (void)raise_to(max_stall_, lasted);
      CZ_INFO("[RT_HEARTBEAT] recovered stall_ms={}", lasted);
      in_stall_ = false;
    }
  } else {
    // Counted on the first round of a stall only, while the longest stall is raised on every
    // round, so a stall that never recovers still has a length in the summary.
    if (!in_stall_) stalls_.fetch_add(1, std::memory_order_relaxed);
    (void)raise_to(max_stall_, gap);
    if (auto suppressed = stall_limiter_.allow(now)) {
      std::size_t workers = 0;
      {
        // runtime_workers_ is not atomic and arm writes it under this lock. The lock is taken only
        // when a line will be logged.
        std::lock_guard lock(mutex_);
        workers = runtime_workers_.value_or(0);
      }
      const auto& gauges = queue_gauges();
      double sv_max = 0.0;
      for (std::size_t i = SV_MIXED; i < GAUGE_COUNT; ++i) sv_max = std::max(sv_max, gauges[i].backlog_s());
      CZ_WARN("[RT_HEARTBEAT] stall no_beat_ms={} workers={} alive_tasks={} global_queue={} pipe_in_s={:.2f} "
              "sv_max_s={:.2f}{}",
              gap, workers, 0, 0, gauges[PIPE_IN].backlog_s(), sv_max, suffix(*suppressed));
    }
    if (!in_stall_) stall_began_tick_ = last;
    in_stall_ = true;
  }
  // Reached only while armed, grace included. A negative mark time counts as no mark; a mark at
  // 40,000 is first reported at 70,000.
  const std::uint8_t phase = options_.phases->current();
  if (!phase_can_stick(phase)) return;
  const std::int64_t since = static_cast<std::int64_t>(now) - options_.phases->last_mark_ms();
  if (options_.phases->last_mark_ms() < 0 || since < STUCK_PHASE_MS) return;
  if (auto suppressed = stuck_limiter_.allow(now)) {
    CZ_WARN("[STOP_PHASE] stuck name={} for_ms={}{}", session::stop_phase::phase_name(phase), since,
            suffix(*suppressed));
  }
}

void Heartbeat::watchdog_loop(std::weak_ptr<Heartbeat> weak) {
  for (;;) {
    {
      // The strong reference lasts for one wait at most, so this thread delays the heartbeat's
      // destruction by about a period and then ends.
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock lock(self->wake_mutex_);
      if (!self->armed_.load()) {
        self->in_stall_ = false;
        // Re-checked every period, so that a dropped heartbeat ends the thread.
        self->wake_.wait_for(lock, WATCHDOG_PERIOD, [&] { return self->armed_.load(); });
        if (!self->armed_.load()) continue;
      } else {
        // Waits without a condition: an early wake-up only brings the next check forward, which
        // does no harm because the check goes by the clock.
        self->wake_.wait_for(lock, WATCHDOG_PERIOD);
      }
    }
    auto self = weak.lock();
    if (!self) return;
    if (self->armed_.load()) self->watchdog_check();
  }
}

const std::shared_ptr<Heartbeat>& heartbeat() {
  static const std::shared_ptr<Heartbeat> process = Heartbeat::create();
  return process;
}

// Ends only a pending grace; an armed heartbeat without one stays armed and writes no summary. The
// tick task finds task_running_ cleared at its next wake-up and ends.
void disarm_heartbeat_at_exit() { (void)heartbeat()->disarm_if_due(NEVER_MS); }

void install_heartbeat_hooks(session::SessionOwner& owner) {
  owner.update_hooks([](session::OwnerHooks& hooks) {
    // The default argument takes the runtime of the thread that runs the hook, not of the one
    // installing it, so on a thread without a runtime the arm is skipped.
    hooks.arm_heartbeat = [] { heartbeat()->arm(); };
    hooks.heartbeat_grace = [](std::chrono::milliseconds grace) { heartbeat()->grant_grace(grace); };
  });
}

}  // namespace corvane::audio::recording
