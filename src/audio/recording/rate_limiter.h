// The rule of every rate-limited diagnostic line: a line may be logged when none was logged yet or at least
// `interval_ms` passed since the last one; otherwise it is counted as suppressed. The line that is allowed next
// carries the count in its suffix (" suppressed=N", nothing when none was suppressed).
//
// Lock-free: the last time is claimed by compare-and-swap, so two callers never both log within one interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "audio/recording/metrics_time.h"

namespace corvane::audio::recording {

class RateLimiter {
 public:
  explicit RateLimiter(std::uint64_t interval_ms) : interval_ms_(interval_ms) {}
  RateLimiter(const RateLimiter& other) : interval_ms_(other.interval_ms_) {}  // a fresh limiter

  // Allowed: the number of lines suppressed since the last allowed one (reset to 0). Refused: none.
  std::optional<std::uint64_t> allow(std::uint64_t now_ms);
  void reset();
  std::uint64_t interval_ms() const { return interval_ms_; }

 private:
  std::uint64_t interval_ms_;
  std::atomic<std::uint64_t> last_ms_{NEVER_MS};
  std::atomic<std::uint64_t> suppressed_{0};
};

// " suppressed=N" when N > 0, else "".
std::string suffix(std::uint64_t suppressed);

}  // namespace corvane::audio::recording
