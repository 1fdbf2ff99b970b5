#include "audio/common/metrics_clock.h"

namespace corvane::audio::common {

std::chrono::steady_clock::time_point metrics_origin() {
  static const auto origin = std::chrono::steady_clock::now();
  return origin;
}

std::int64_t metrics_ms_at(std::chrono::steady_clock::time_point instant) {
  auto origin = metrics_origin();
  if (instant <= origin) return 1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(instant - origin).count();
  return ms < 1 ? 1 : ms;
}

std::int64_t metrics_now_ms() {
  // Fix the origin before reading the clock, so the first reading is not before it.
  metrics_origin();
  return metrics_ms_at(std::chrono::steady_clock::now());
}

}  // namespace corvane::audio::common
