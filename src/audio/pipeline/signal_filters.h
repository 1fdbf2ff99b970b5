// The microphone's clean-up before speech detection: a first-order high-pass filter that removes rumble below the
// cutoff, and a loudness normaliser that steers the level toward -23 LUFS (EBU R128 integrated loudness) and
// hard-limits every sample to -1 dBFS through a short look-ahead delay.
//
// Both keep their memory across calls, so a stream may be fed in blocks of any size. Neither allocates beyond
// its output. One owner each (the live thread of the microphone); no internal locking.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "util/result.h"

namespace corvane::audio::pipeline {

class HighPassFilter {
 public:
  HighPassFilter(float cutoff_hz, float sample_rate);
  std::vector<float> process(std::span<const float> samples);
  float alpha() const { return alpha_; }

 private:
  float sample_rate_;
  float cutoff_hz_;
  float alpha_;
  float prev_input_ = 0.0f;
  float prev_output_ = 0.0f;
};

// Per-sample limiter: each sample leaves L - 1 samples later, scaled down so that it stays within the ceiling.
// L = rate / 100 (160 at 16 kHz), but 1 below 2.
class TruePeakLimiter {
 public:
  TruePeakLimiter(std::size_t length, float ceiling);
  float push(float sample);

 private:
  std::vector<float> delay_;
  std::vector<float> gains_;
  std::size_t position_ = 0;
  float ceiling_;
};

class LoudnessNormalizer {
 public:
  static constexpr float CEILING = 0.8912509f;  // -1 dBFS
  static constexpr float TARGET_LUFS = -23.0f;

  // Errors: "Failed to create EBU R128 normalizer: {}".
  static util::Result<LoudnessNormalizer> create(unsigned channels, unsigned sample_rate);

  // As many outputs as inputs; the gain follows the integrated loudness of everything metered so far (updated
  // every 512 samples), with no upper limit; silence never changes it.
  std::vector<float> normalize_loudness(std::span<const float> samples);
  float gain() const { return gain_; }

 private:
  struct MeterDeleter {
    void operator()(void* state) const;
  };
  LoudnessNormalizer(void* meter, std::size_t limiter_length);

  std::unique_ptr<void, MeterDeleter> meter_;
  TruePeakLimiter limiter_;
  std::vector<float> pending_;
  float gain_ = 1.0f;
};

}  // namespace corvane::audio::pipeline
