/*
 * Watches a shared counter of dropped samples and turns its growth into log lines. At most one
 * registration exists: registering replaces it, `report_if_due` compares the counter with the last
 * reading, `emit_summary` takes the registration away, and `snapshot` only reads. The mutex covers
 * the registration and the limiter, while the lines are logged after it is released.
 */
#include "audio/recording/tap_registry.h"

#include <utility>

#include <fmt/format.h>

namespace corvane::audio::recording {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::reliability_metrics::tap";

double seconds(std::uint64_t samples, std::uint32_t rate) {
  return rate == 0 ? 0.0 : static_cast<double>(samples) / static_cast<double>(rate);
}
}  // namespace

TapRegistry& tap_registry() {
  static TapRegistry registry;
  return registry;
}

MetricLine TapRegistry::summary_line(const Registration& r) {
  return {util::LogLevel::Info,
          fmt::format("[TAP] summary dropped_total_s={:.2f}", seconds(r.dropped->load(), r.rate->load()))};
}

MetricLines TapRegistry::register_tap(std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                                      std::shared_ptr<std::atomic<std::uint32_t>> rate, std::uint64_t now) {
  MetricLines lines;
  if (!dropped || !rate) return lines;
  std::optional<Registration> replaced;
  {
    std::lock_guard lock(mutex_);
    // Read before `dropped` is moved away in the next statement. As the first reading it keeps
    // earlier drops out of the next warning's `dropped_s`, though not out of `total_s`.
    const std::uint64_t present = dropped->load();
    replaced = std::exchange(registration_, Registration{std::move(dropped), std::move(rate), now, present});
  }
  if (replaced) lines.push_back(summary_line(*replaced));
  log_lines(kLogTarget, lines);
  return lines;
}

MetricLines TapRegistry::report_if_due(std::uint64_t now) {
  MetricLines lines;
  {
    std::lock_guard lock(mutex_);
    if (registration_) {
      const std::uint64_t cur = registration_->dropped->load();
      // The reading advances even when the limiter then suppresses the line, so `dropped_s` covers
      // the time since the previous call. At rate 48000, going from 4800 to 9600 gives 0.10
      // dropped and 0.20 in total.
      const std::uint64_t prev = std::exchange(registration_->last_dropped, cur);
      if (cur > prev) {
        if (auto suppressed = limiter_.allow(now)) {
          const std::uint32_t rate = registration_->rate->load();
          lines.push_back({util::LogLevel::Warn,
                           fmt::format("[TAP] ring_overflow dropped_s={:.2f} window_s=5 total_s={:.2f}{}",
                                       seconds(cur - prev, rate), seconds(cur, rate), suffix(*suppressed))});
        }
      }
    }
  }
  log_lines(kLogTarget, lines);
  return lines;
}

MetricLines TapRegistry::emit_summary(std::uint64_t cutoff) {
  MetricLines lines;
  std::optional<Registration> taken;
  {
    std::lock_guard lock(mutex_);
    // A tap registered after the cutoff stays in place. Once one is taken, a repeated call finds
    // nothing and adds no second summary.
    if (registration_ && registration_->registered_ms <= cutoff) taken = std::exchange(registration_, std::nullopt);
  }
  if (taken) lines.push_back(summary_line(*taken));
  log_lines(kLogTarget, lines);
  return lines;
}

TapSnapshot TapRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  if (!registration_) return {};
  const std::uint64_t dropped = registration_->dropped->load();
  return {dropped, seconds(dropped, registration_->rate->load()), registration_->registered_ms, true};
}

}  // namespace corvane::audio::recording
