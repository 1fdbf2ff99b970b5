/*
 * Converts a stream of mono chunks of varying length to the engine's rate. Input is cleaned and
 * buffered in pending_, read_ marks how far it has been consumed, and full blocks go through the
 * sinc resampler. Call finalize() once after the last push to get the remainder.
 */
#include "diarization/live_precompute/streaming_resampler.h"

#include <algorithm>
#include <cmath>

namespace corvane::diarization::live_precompute {
namespace {

constexpr double kMaxRelativeRatio = 2.0;

// NaN and infinities become silence and 1.5 becomes 1.0. The finite test is needed because
// clamping does not remove NaN.
float clean(float sample) { return std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f; }

// Clamped again after conversion, since sinc interpolation can overshoot the range of its input.
void append_clamped(std::vector<float>& out, const std::vector<float>& converted) {
  out.reserve(out.size() + converted.size());
  for (float s : converted) out.push_back(std::clamp(s, -1.0f, 1.0f));
}

}  // namespace

util::Result<StreamingDiarizationResampler> StreamingDiarizationResampler::create(std::uint32_t input_rate) {
  StreamingDiarizationResampler r;
  r.input_rate_ = input_rate;
  // An empty resampler_ marks pass-through, which the other methods test for. For 48000 Hz input
  // the ratio below is 16000 / 48000, or one third.
  if (input_rate == ENGINE_SAMPLE_RATE) return r;
  if (input_rate == 0) return util::fail("Invalid sample rate: 0");
  const double ratio = static_cast<double>(ENGINE_SAMPLE_RATE) / input_rate;
  auto made = audio::pipeline::SincResampler::create(
      ratio, kMaxRelativeRatio, audio::pipeline::sinc_interpolation_parameters(input_rate, ENGINE_SAMPLE_RATE),
      input_rate);
  if (!made) return util::fail(made.error());
  r.resampler_.emplace(std::move(*made));
  return r;
}

util::Result<std::vector<float>> StreamingDiarizationResampler::push_mono(std::span<const float> samples) {
  if (!resampler_) {
    std::vector<float> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), clean);
    return out;
  }
  pending_.reserve(pending_.size() + samples.size());
  for (float s : samples) pending_.push_back(clean(s));
  std::vector<float> out;
  if (auto processed = process_available_chunks(out); !processed) return util::fail(processed.error());
  return out;
}

// Keeps read_ at or below pending_.size(), so the subtraction cannot wrap. With a block of 1000
// and 2500 samples pending, two blocks are converted, read_ reaches 2000, and the erase leaves 500
// samples with read_ back at 0.
util::Status StreamingDiarizationResampler::process_available_chunks(std::vector<float>& out) {
  const std::size_t chunk = resampler_->chunk_size();
  while (pending_.size() - read_ >= chunk) {
    auto converted = resampler_->process(std::span<const float>(pending_).subspan(read_, chunk));
    if (!converted) return util::fail(converted.error());
    append_clamped(out, *converted);
    read_ += chunk;
  }
  // Compacted only once half the buffer is read, so samples are moved rarely.
  if (read_ == pending_.size()) {
    pending_.clear();
    read_ = 0;
  } else if (read_ >= pending_.size() / 2) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(read_));
    read_ = 0;
  }
  return util::ok();
}

util::Result<std::vector<float>> StreamingDiarizationResampler::finalize() {
  std::vector<float> out;
  // Pass-through holds no samples back, so there is nothing to flush.
  if (!resampler_) return out;
  if (auto processed = process_available_chunks(out); !processed) return util::fail(processed.error());
  // The full blocks are gone by now, so what is left is shorter than one block and may be empty.
  auto last = resampler_->process_last(std::span<const float>(pending_).subspan(read_));
  if (!last) return util::fail(last.error());
  append_clamped(out, *last);
  pending_.clear();
  read_ = 0;
  return out;
}

}  // namespace corvane::diarization::live_precompute
