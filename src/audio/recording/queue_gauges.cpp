/*
 * Estimates how many seconds of audio wait in each queue and reports it. Producers call observe,
 * which updates a gauge's depth, mean item length and high water; report_if_due reads the gauges
 * and logs warnings and a periodic line. begin_recording must come first, as it clears the gauges
 * and sets the time that the peaks are measured from. mark_stop then splits the peaks into those
 * before and those after the stop.
 */
#include "audio/recording/queue_gauges.h"

#include <bit>

#include <fmt/format.h>

#include "audio/session/recording_state.h"

namespace corvane::audio::recording {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::reliability_metrics::queues";
constexpr double BACKLOG_WARN_S = 5.0;
constexpr std::uint64_t STALE_MS = 5000;
constexpr std::uint64_t PERIODIC_MS = 57'500;

// The gauges, the reporter and the backlog source are never destroyed (util/let_go.h's rule): the capture stop
// that the exit lets go of past its limit still reports through them while static destruction runs.
std::mutex& backlog_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::function<std::uint64_t()>& backlog_source() {
  static auto* source = new std::function<std::uint64_t()>;
  return *source;
}

// Waiting time in microseconds: items times mean item length, divided by the number of source bits
// set, as items from several sources cover the same stretch of time. 100 items of 10,000 us from
// two sources give 500,000 us. With no bit set the divisor is 1.
std::uint64_t candidate_us(std::uint64_t depth, std::uint64_t item_us, std::uint64_t sources) {
  return sat_mul(depth, item_us) / std::max<std::uint64_t>(1, std::popcount(sources));
}
}  // namespace

std::string_view gauge_name(std::size_t gauge) {
  // The names are looked up by gauge index, so their order must match the gauge constants.
  static constexpr std::array<std::string_view, GAUGE_COUNT> names = {"pipe_in", "sv_mixed", "sv_mic", "sv_sys",
                                                                      "sv_aec"};
  return gauge < GAUGE_COUNT ? names[gauge] : "pipe_in";
}

void Gauge::observe(std::uint64_t waiting, std::uint64_t samples, std::uint32_t rate, std::uint64_t source_bit,
                    std::uint64_t now) {
  depth.store(waiting, std::memory_order_relaxed);
  if (samples > 0 && rate > 0) {
    // Length of this item in microseconds: 480 samples at 48,000 Hz give 10,000. An item without
    // samples or rate skips this and leaves the mean alone.
    const std::uint64_t d = sat_mul(samples, 1'000'000) / rate;
    const std::uint64_t previous = item_us.load(std::memory_order_relaxed);
    // A running mean in which the new item weighs one eighth. 0 means no item yet, so the first
    // length is taken as it is. With a mean of 10,000 an item of 18,000 gives (18,000 + 70,000) /
    // 8 = 11,000.
    item_us.store(previous == 0 ? d : (d + 7 * previous) / 8, std::memory_order_relaxed);
  }
  // Bits are only added here and stay set until clear, so a source that falls silent still counts
  // in the divisor.
  if (source_bit != 0) sources.fetch_or(source_bit, std::memory_order_relaxed);
  now_ms.store(now, std::memory_order_relaxed);
  const std::uint64_t candidate =
      candidate_us(waiting, item_us.load(std::memory_order_relaxed), sources.load(std::memory_order_relaxed));
  // The time is stored only when the peak rises, so a later equal backlog keeps the time of the
  // first.
  if (raise_to(high_water_us, candidate)) high_water_at_ms.store(now, std::memory_order_relaxed);
}

double Gauge::backlog_s() const {
  return static_cast<double>(candidate_us(depth.load(), item_us.load(), sources.load())) / 1'000'000.0;
}

void Gauge::clear(std::uint64_t now) {
  depth.store(0);
  item_us.store(0);
  high_water_us.store(0);
  high_water_at_ms.store(0);
  sources.store(0);
  // Set to the present and not to 0, so that the staleness check counts from the start of the
  // recording.
  now_ms.store(now);
}

QueueGauges& queue_gauges() {
  static auto* gauges = new QueueGauges;
  return *gauges;
}

void set_transcription_backlog_source(std::function<std::uint64_t()> source) {
  std::lock_guard lock(backlog_mutex());
  backlog_source() = std::move(source);
}

// The source is copied under the lock and called outside it, so a slow source does not block the
// setter. A call may therefore still run after the source was replaced, and what it captures must
// stay valid that long.
std::uint64_t transcription_backlog() {
  std::function<std::uint64_t()> source;
  {
    std::lock_guard lock(backlog_mutex());
    source = backlog_source();
  }
  return source ? source() : 0;
}

QueueReporter& queue_reporter() {
  static auto* reporter = new QueueReporter;
  return *reporter;
}

void QueueReporter::begin_recording(QueueGauges& gauges, const std::shared_ptr<session::RecordingState>& state,
                                    std::uint64_t now) {
  for (auto& gauge : gauges) gauge.clear(now);
  tx_high_water_.store(0);
  begin_ms_.store(now);
  stop_marked_.store(false);
  {
    std::lock_guard lock(frozen_mutex_);
    frozen_.reset();
  }
  // Puts the first periodic line a full 57.5 s after the start.
  last_periodic_ms_.store(now);
  std::lock_guard lock(owner_mutex_);
  owner_ = state;
}

MetricLines QueueReporter::report_if_due(const QueueGauges& gauges, std::uint64_t now, std::uint64_t tx) {
  MetricLines lines;
  (void)raise_to(tx_high_water_, tx);
  for (std::size_t i = 0; i < GAUGE_COUNT; ++i) {
    const double backlog = gauges[i].backlog_s();
    if (backlog <= BACKLOG_WARN_S) continue;
    // The limiter decides whether this warning may be logged now; when it may, the answer carries
    // the count that suffix puts at the end of the line.
    if (auto suppressed = backlog_limiters_[i].allow(now)) {
      lines.push_back({util::LogLevel::Warn, fmt::format("[QUEUES] backlog gauge={} backlog_s={:.2f}{}",
                                                         gauge_name(i), backlog, suffix(*suppressed))});
    }
  }
  const std::uint64_t stale = sat_sub(now, gauges[PIPE_IN].now_ms.load());
  if (stale > STALE_MS) {
    std::shared_ptr<session::RecordingState> owner;
    {
      std::lock_guard lock(owner_mutex_);
      owner = owner_.lock();
    }
    // An idle input queue is expected while paused or not recording, so only an active recording
    // is reported. The owner is queried after its mutex is released.
    if (owner && owner->is_recording() && !owner->is_paused()) {
      if (auto suppressed = stale_limiter_.allow(now)) {
        lines.push_back(
            {util::LogLevel::Warn, fmt::format("[QUEUES] pipe_in_stale_ms={}{}", stale, suffix(*suppressed))});
      }
    }
  }
  std::uint64_t last = last_periodic_ms_.load();
  // When two threads find the line due at once, the exchange succeeds for only one of them, so it
  // is logged once. After a line at 10,000 ms the next is due at 67,500 ms.
  if (sat_sub(now, last) >= PERIODIC_MS && last_periodic_ms_.compare_exchange_strong(last, now)) {
    lines.push_back({util::LogLevel::Info,
                     fmt::format("[QUEUES] pipe_in_s={:.2f} sv_mixed_s={:.2f} sv_mic_s={:.2f} sv_sys_s={:.2f} "
                                 "sv_aec_s={:.2f} tx_q={}",
                                 gauges[PIPE_IN].backlog_s(), gauges[SV_MIXED].backlog_s(), gauges[SV_MIC].backlog_s(),
                                 gauges[SV_SYS].backlog_s(), gauges[SV_AEC].backlog_s(), tx)});
  }
  log_lines(kLogTarget, lines);
  return lines;
}

HighWater QueueReporter::live(const QueueGauges& gauges, std::uint64_t tx) const {
  HighWater hw;
  const std::uint64_t begin = begin_ms_.load();
  for (std::size_t i = 0; i < GAUGE_COUNT; ++i) {
    const std::uint64_t us = gauges[i].high_water_us.load();
    hw.high_s[i] = static_cast<double>(us) / 1'000'000.0;
    // Peak times are relative to the start of the recording: begun at 2,000 and peaked at 9,500
    // gives 7,500. Without a peak the time is 0.
    hw.at_ms[i] = us > 0 ? sat_sub(gauges[i].high_water_at_ms.load(), begin) : 0;
  }
  hw.tx_q = std::max(tx_high_water_.load(), tx);
  return hw;
}

void QueueReporter::mark_stop(QueueGauges& gauges, std::uint64_t tx) {
  // Only the first call of a recording freezes the peaks; a repeated one would overwrite them with
  // those after the stop. begin_recording arms it again.
  if (stop_marked_.exchange(true)) return;
  HighWater frozen = live(gauges, tx);
  // Only the peaks restart. Depth, mean and start time stay, so times after the stop still count
  // from the start of the recording.
  for (auto& gauge : gauges) {
    gauge.high_water_us.store(0);
    gauge.high_water_at_ms.store(0);
  }
  tx_high_water_.store(0);
  std::lock_guard lock(frozen_mutex_);
  frozen_ = frozen;
}

HighWaterView QueueReporter::high_water(const QueueGauges& gauges, std::uint64_t tx) const {
  HighWaterView view;
  std::optional<HighWater> frozen;
  {
    std::lock_guard lock(frozen_mutex_);
    frozen = frozen_;
  }
  // The mark is set before the frozen copy is stored, so both are tested; a reader in between gets
  // the live values.
  if (stop_marked_.load() && frozen) {
    view.first = *frozen;
    view.second = live(gauges, tx);
    view.stopped = true;
  } else {
    view.first = live(gauges, tx);
  }
  return view;
}

std::string high_water_line(bool stopped, const HighWater& hw) {
  std::string savers;
  // Starts after the input gauge, which the line below prints itself ahead of the savers.
  for (std::size_t i = SV_MIXED; i < GAUGE_COUNT; ++i) {
    savers += fmt::format(" {0}_s={1:.2f} {0}_at_ms={2}", gauge_name(i), hw.high_s[i], hw.at_ms[i]);
  }
  return fmt::format("[QUEUES] {} pipe_in_s={:.2f} pipe_in_at_ms={}{} tx_q={}", stopped ? "stop_high_water" : "high_water",
                     hw.high_s[PIPE_IN], hw.at_ms[PIPE_IN], savers, hw.tx_q);
}

}  // namespace corvane::audio::recording
