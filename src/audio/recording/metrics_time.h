// Shared vocabulary of the reliability metrics (heartbeat, gauges, save ledger): times are whole milliseconds on
// the metrics clock (audio/common/metrics_clock.h) as unsigned 64-bit values, with the largest value meaning
// "never"/"none"; arithmetic on them saturates instead of wrapping. Every report returns the lines it logged as
// (level, text) pairs, which callers are free to ignore.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "util/log.h"
#include "util/saturating.h"

namespace corvane::audio::recording {

inline constexpr std::uint64_t NEVER_MS = std::numeric_limits<std::uint64_t>::max();

// The metrics clock now (at least 1).
std::uint64_t metrics_ms();

// a - b, or 0 when b is larger (util/saturating.h's, for the metrics' 64-bit counters).
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return util::saturating_sub(a, b); }
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? NEVER_MS : out;
}

// Raises `value` to `candidate` when that is larger (an atomic maximum); whether it did.
inline bool raise_to(std::atomic<std::uint64_t>& value, std::uint64_t candidate) {
  std::uint64_t seen = value.load(std::memory_order_relaxed);
  while (candidate > seen) {
    if (value.compare_exchange_weak(seen, candidate, std::memory_order_relaxed)) return true;
  }
  return false;
}

// The index of the histogram bucket where the running count first reaches ceil(q x total), the target kept
// within 1 ... total; none for an empty histogram.
template <class Counts>
std::optional<std::size_t> percentile_bucket(const Counts& counts, double q) {
  std::uint64_t total = 0;
  for (auto count : counts) total += count;
  if (total == 0) return std::nullopt;
  const auto wanted = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
  const std::uint64_t target = std::clamp<std::uint64_t>(wanted, 1, total);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    running += counts[i];
    if (running >= target) return i;
  }
  return counts.size() - 1;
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
