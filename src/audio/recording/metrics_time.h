// Shared vocabulary of the reliability metrics (heartbeat, gauges, save ledger): times are whole milliseconds on
// the metrics clock (audio/common/metrics_clock.h) as unsigned 64-bit values, with the largest value meaning
// "never"/"none"; arithmetic on them saturates instead of wrapping. Every report returns the lines it logged as
// (level, text) pairs, which callers are free to ignore.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "util/log.h"

namespace corvane::audio::recording {

inline constexpr std::uint64_t NEVER_MS = std::numeric_limits<std::uint64_t>::max();

// The metrics clock now (at least 1).
std::uint64_t metrics_ms();

inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? NEVER_MS : out;
}

struct MetricLine {
  util::LogLevel level = util::LogLevel::Info;
  std::string text;
  bool operator==(const MetricLine&) const = default;
};
using MetricLines = std::vector<MetricLine>;

// Logs every line at its level under `target`.
void log_lines(std::string_view target, const MetricLines& lines);

}  // namespace corvane::audio::recording
