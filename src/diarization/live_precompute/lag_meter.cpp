/*
 * Counts samples against caller-supplied times and formats the ratio as a log line; polling
 * restarts the window, formatting alone changes nothing.
 */
#include "diarization/live_precompute/lag_meter.h"

#include <fmt/format.h>

#include "diarization/live_precompute/streaming_resampler.h"

namespace corvane::diarization::live_precompute {

std::optional<std::string> LagMeter::poll(Clock::time_point now, std::size_t queued_chunks, bool sealed) {
  if (now - window_start_ < WINDOW) return std::nullopt;
  // Formatted before the reset, which would otherwise zero the figures it reports.
  std::string out = line(now, queued_chunks, sealed);
  window_start_ = now;
  consumed_ = 0;
  return out;
}

std::string LagMeter::line(Clock::time_point now, std::size_t queued_chunks, bool sealed) const {
  const double window = std::chrono::duration<double>(now - window_start_).count();
  // For example, 360,000 samples at 16 kHz are 22.5 s; over a 45 s window that gives a rate of
  // 0.50, half of real time.
  const double consumed = static_cast<double>(consumed_) / ENGINE_SAMPLE_RATE;
  const double rate = window > 0.0 ? consumed / window : 0.0;
  return fmt::format("[DIAR_LAG] window_s={:.1f} consumed_s={:.1f} rate_x={:.2f} queue_s={:.1f} precomputed_s={:.1f} "
                     "sealed={}",
                     window, consumed, rate, static_cast<double>(queued_chunks) * CHUNK_SECONDS,
                     static_cast<double>(precomputed_) / ENGINE_SAMPLE_RATE, sealed);
}

}  // namespace corvane::diarization::live_precompute
