/*
 * Passes at most one line per limiter and interval, counts the refused ones, and writes finished
 * lines that their level lets through.
 */
#include "audio/recording/rate_limiter.h"

#include <fmt/format.h>

#include "audio/common/metrics_clock.h"

namespace corvane::audio::recording {

std::uint64_t metrics_ms() { return static_cast<std::uint64_t>(common::metrics_now_ms()); }

void log_lines(std::string_view target, const MetricLines& lines) {
  for (const auto& line : lines) {
    if (util::log_enabled(line.level, target)) util::log_write(line.level, target, __FILE__, __LINE__, line.text);
  }
}

std::optional<std::uint64_t> RateLimiter::allow(std::uint64_t now_ms) {
  std::uint64_t last = last_ms_.load();
  for (;;) {
    // With an interval of 30,000 and a last line at 10,000, a call at 39,999 is refused and one at
    // 40,000 passes.
    if (last != NEVER_MS && sat_sub(now_ms, last) < interval_ms_) {
      suppressed_.fetch_add(1);
      return std::nullopt;
    }
    // A failed exchange reloads `last`, so the loser of a race is judged again against the
    // winner's time.
    if (last_ms_.compare_exchange_weak(last, now_ms)) return suppressed_.exchange(0);
  }
}

void RateLimiter::reset() {
  last_ms_.store(NEVER_MS);
  suppressed_.store(0);
}

std::string suffix(std::uint64_t suppressed) {
  return suppressed > 0 ? fmt::format(" suppressed={}", suppressed) : std::string();
}

}  // namespace corvane::audio::recording
