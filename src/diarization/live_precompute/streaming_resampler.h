// The precompute worker's conversion of the recording's mixed audio to the engine's 16 kHz mono.
//
// Made for the input rate of the recording's first chunk. At 16 kHz it only cleans the samples; otherwise it
// feeds the audio pipeline's persistent SincResampler one second of input (`rate` samples) at a time, with the
// filter `sinc_interpolation_parameters(rate, 16000)` chooses, and keeps the rest pending. Cleaning: a sample
// that is not finite becomes 0, the others are clamped to [-1, 1]; converted output is clamped the same way.
//
// Like the converter, it holds back the outputs whose filter window reaches past the input given so far;
// `finalize` converts what is still pending and flushes the filter, so the whole stream gives ceil(n x 16000 /
// rate) samples. Nothing is accepted after `finalize`.
//
// Errors: the converter's texts (a zero rate cannot be converted). One owner; no internal locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/pipeline/resampler.h"
#include "util/result.h"

namespace corvane::diarization::live_precompute {

inline constexpr std::uint32_t ENGINE_SAMPLE_RATE = 16000;

class StreamingDiarizationResampler {
 public:
  static util::Result<StreamingDiarizationResampler> create(std::uint32_t input_rate);

  std::uint32_t input_rate() const { return input_rate_; }

  // The 16 kHz samples this input completes (possibly none).
  util::Result<std::vector<float>> push_mono(std::span<const float> samples);
  // The rest of the stream: the pending input converted and the filter flushed. Empty at 16 kHz.
  util::Result<std::vector<float>> finalize();

 private:
  StreamingDiarizationResampler() = default;
  util::Status process_available_chunks(std::vector<float>& out);

  std::uint32_t input_rate_ = ENGINE_SAMPLE_RATE;
  std::optional<audio::pipeline::SincResampler> resampler_;
  std::vector<float> pending_;
  std::size_t read_ = 0;
};

}  // namespace corvane::diarization::live_precompute
