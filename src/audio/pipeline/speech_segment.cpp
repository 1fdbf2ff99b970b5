/*
 * Brings audio of other rates to 16 kHz by smoothing and then interpolating, and hands out the
 * padded last chunk of a stream.
 */
#include "audio/pipeline/speech_segment.h"

#include <algorithm>
#include <cmath>

#include "util/log.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::speech_segment";
}  // namespace

std::vector<float> to_vad_rate(std::span<const float> in, std::uint32_t input_rate, std::string_view log_suffix) {
  if (input_rate == VAD_RATE || in.empty()) return std::vector<float>(in.begin(), in.end());
  const std::size_t n = in.size();
  const double rate = static_cast<double>(input_rate);
  // The rate cancels out: 1 / 0.4 = 2.5 floors to 2, so the average spans 5 samples at any rate.
  const auto half = static_cast<std::size_t>(std::clamp(std::floor(rate / (rate * 0.4)), 1.0, 5.0));
  std::vector<float> smoothed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = i >= half ? i - half : 0;
    const std::size_t hi = std::min(n - 1, i + half);
    float sum = 0.0f;
    for (std::size_t k = lo; k <= hi; ++k) sum += in[k];
    // At the edges the window is shorter, and so is the divisor.
    smoothed[i] = sum / static_cast<float>(hi - lo + 1);
  }
  const double r = rate / static_cast<double>(VAD_RATE);
  // At 48000 Hz r is 3, so 480 samples give 160.
  const auto m = static_cast<std::size_t>(std::floor(static_cast<double>(n) / r));
  std::vector<float> out;
  out.reserve(m);
  for (std::size_t j = 0; j < m; ++j) {
    const double p = r * static_cast<double>(j);
    const auto k = static_cast<std::size_t>(std::floor(p));
    // The last sample has no right neighbour to interpolate towards and is used as it is.
    if (k + 1 < n) {
      const float f = static_cast<float>(p - static_cast<double>(k));
      out.push_back(smoothed[k] + (smoothed[k + 1] - smoothed[k]) * f);
    } else if (k < n) {
      out.push_back(smoothed[k]);
    }
  }
  CZ_DEBUG("Resampled from {} samples ({}Hz) to {} samples (16kHz){}", n, input_rate, out.size(), log_suffix);
  return out;
}

std::vector<float> VadChunker::take_padded() {
  if (pending_.empty()) return {};
  std::vector<float> chunk = std::move(pending_);
  pending_.clear();
  // The move took the reserved storage along, so it is set up again.
  pending_.reserve(2 * VAD_CHUNK);
  chunk.resize(VAD_CHUNK, 0.0f);
  return chunk;
}

}  // namespace corvane::audio::pipeline
