// The delivery counter of one device input stream: the stream's audio callback counts the samples it delivers
// (all channels), the first delivery, the first real stream error and the stream's end; the capture-gap registry
// (capture_gap_registry.h) compares them with what the stream's sample rate promises.
//
// The audio callback touches only atomics here: no lock, no allocation. Times are metrics-clock milliseconds;
// NEVER_MS marks a time not reached yet. `ended_ms` and `error_ms` are set once (compare-and-swap from never).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/recording/metrics_time.h"

namespace corvane::audio::recording {

struct CaptureCounter {
  explicit CaptureCounter(std::uint64_t created) : created_ms(created) {}
  static std::shared_ptr<CaptureCounter> create(std::uint64_t created_ms = metrics_ms()) {
    return std::make_shared<CaptureCounter>(created_ms);
  }

  // The audio callback delivered `n` samples (all channels).
  // The clock is read only for the first delivery.
  void add_samples(std::uint64_t n) { add_samples_at(n, [] { return metrics_ms(); }); }
  void add_samples(std::uint64_t n, std::uint64_t now_ms) { add_samples_at(n, [now_ms] { return now_ms; }); }
  template <class Now>
  void add_samples_at(std::uint64_t n, Now now) {
    const std::uint64_t before = samples.fetch_add(n);
    if (before == 0 && n >= 1) first_ms.store(now());
  }
  // A stream error other than an over- or under-run; only the first counts.
  void record_error(std::uint64_t now_ms = metrics_ms()) {
    std::uint64_t never = NEVER_MS;
    if (error_ms.compare_exchange_strong(never, now_ms)) error_samples.store(samples.load());
  }
  // The stream was dropped; only the first call counts.
  void record_end(std::uint64_t now_ms = metrics_ms()) {
    std::uint64_t never = NEVER_MS;
    ended_ms.compare_exchange_strong(never, now_ms);
  }

  std::atomic<std::uint64_t> samples{0};
  const std::uint64_t created_ms;
  std::atomic<std::uint64_t> first_ms{NEVER_MS};
  std::atomic<std::uint64_t> ended_ms{NEVER_MS};
  std::atomic<std::uint64_t> error_ms{NEVER_MS};
  std::atomic<std::uint64_t> error_samples{0};
};

// What a counter tells at time T for a stream of `rate` x `channels` samples a second (all seconds 0 when that
// product is 0).
struct CounterFigures {
  std::uint64_t startup_ms = 0;  // time to the first delivery, at most 1000 (1000 when nothing came)
  std::uint64_t live_start = 0;  // created + startup
  double gap_s = 0.0;            // audio expected since the live start but not delivered
  double delivered_s = 0.0;
  double lifetime_s = 0.0;
  double dead_s = 0.0;  // audio expected but not delivered since the first error
};
CounterFigures evaluate(const CaptureCounter& counter, std::uint32_t rate, std::uint16_t channels, std::uint64_t t);

}  // namespace corvane::audio::recording
