// The tap gauge: the system-audio capture registers its ring's drop counter (samples its full ring dropped) and
// its current sample rate; every 5 s (`report_if_due`) a "[TAP] ring_overflow" warning tells the seconds dropped
// since the last report (at most one in 10 s), and a "[TAP] summary" line the total when the registration is
// replaced or taken out at the heartbeat's disarm. The save-loss ledger reads `snapshot`.
//
// One mutex guards the registration; lines are logged after it is released. Times are metrics-clock ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/recording/metrics_time.h"
#include "audio/recording/rate_limiter.h"

namespace corvane::audio::recording {

struct TapSnapshot {
  std::uint64_t dropped = 0;
  double dropped_s = 0.0;
  std::uint64_t registered_ms = 0;
  bool present = false;
};

class TapRegistry {
 public:
  MetricLines register_tap(std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                           std::shared_ptr<std::atomic<std::uint32_t>> rate, std::uint64_t now);
  MetricLines report_if_due(std::uint64_t now);
  MetricLines emit_summary(std::uint64_t cutoff);
  TapSnapshot snapshot() const;

 private:
  struct Registration {
    std::shared_ptr<std::atomic<std::uint64_t>> dropped;
    std::shared_ptr<std::atomic<std::uint32_t>> rate;
    std::uint64_t registered_ms = 0;
    std::uint64_t last_dropped = 0;
  };
  static MetricLine summary_line(const Registration& registration);

  mutable std::mutex mutex_;
  std::optional<Registration> registration_;
  RateLimiter limiter_{10'000};
};

TapRegistry& tap_registry();

}  // namespace corvane::audio::recording
