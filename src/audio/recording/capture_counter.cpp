/*
 * Turns one stream's raw counts into seconds of audio delivered, missing and lost after its first
 * error, as of a moment the caller picks.
 */
#include "audio/recording/capture_counter.h"

#include <algorithm>

namespace corvane::audio::recording {
namespace {
// (expected samples - delivered samples) / v, where expected = ms x v / 1000; 0 when delivery is ahead.
double shortfall_s(std::uint64_t ms, std::uint64_t delivered, std::uint64_t v) {
  // At 48000 Hz stereo v is 96000, so 500 ms expect 48000 samples; 38400 delivered leave 9600
  // missing, or 0.1 s.
  const std::uint64_t expected = sat_mul(ms, v) / 1000;
  return static_cast<double>(sat_sub(expected, delivered)) / static_cast<double>(v);
}
}  // namespace

CounterFigures evaluate(const CaptureCounter& counter, std::uint32_t rate, std::uint16_t channels, std::uint64_t t) {
  CounterFigures out;
  const std::uint64_t first = counter.first_ms.load();
  // The cap makes a late start count as a gap: a first delivery after 3000 ms leaves 2000 ms live
  // with nothing delivered.
  out.startup_ms = first == NEVER_MS ? 1000 : std::min<std::uint64_t>(sat_sub(first, counter.created_ms), 1000);
  out.live_start = counter.created_ms + out.startup_ms;
  const std::uint64_t v = static_cast<std::uint64_t>(rate) * channels;
  if (v == 0) return out;
  // An ended stream is owed nothing afterwards.
  const std::uint64_t end = std::min(t, counter.ended_ms.load());
  const std::uint64_t live_ms = sat_sub(end, out.live_start);
  const std::uint64_t samples = counter.samples.load();
  out.gap_s = shortfall_s(live_ms, samples, v);
  out.delivered_s = static_cast<double>(samples) / static_cast<double>(v);
  out.lifetime_s = static_cast<double>(live_ms) / 1000.0;
  const std::uint64_t error = counter.error_ms.load();
  if (error != NEVER_MS) {
    out.dead_s = shortfall_s(sat_sub(end, error), sat_sub(samples, counter.error_samples.load()), v);
  }
  return out;
}

}  // namespace corvane::audio::recording
