// A decoded recording: interleaved 32-bit float samples with what the decoder recorded about them. Built once by
// the decoder and then shared immutably (std::shared_ptr<const DecodedAudio>) by every reader.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane::audio::pipeline {

// Everything the decoder records besides the samples; a spilled buffer is rebuilt from its samples and this.
struct DecodedAudioInfo {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  bool operator==(const DecodedAudioInfo&) const = default;
};

struct DecodedAudio {
  std::vector<float> samples;  // interleaved as decoded
  DecodedAudioInfo info;

  // Whole frames ÷ rate; 0 without channels or rate.
  double duration_seconds() const {
    if (info.channels == 0 || info.sample_rate == 0) return 0.0;
    return static_cast<double>(samples.size() / info.channels) / info.sample_rate;
  }
};

}  // namespace corvane::audio::pipeline
