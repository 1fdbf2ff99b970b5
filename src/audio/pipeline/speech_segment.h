// What both speech detectors share: the segment they produce, their settings, the conversion of any input rate
// to the 16 kHz of the model runner, and the cutting of the converted stream into the runner's 480-sample chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "audio/pipeline/vad_runner.h"

namespace corvane::audio::pipeline {

inline constexpr std::uint32_t VAD_RATE = 16000;
inline constexpr std::size_t VAD_CHUNK = 480;  // 30 ms at 16 kHz

struct SpeechSegment {
  std::vector<float> samples;  // 16 kHz
  double start_ms = 0.0;       // on the detector's own clock (0 = its first input sample)
  double end_ms = 0.0;
  float confidence = 0.9f;     // 0.9 closed by speech ending, 0.8 forced closed by a flush
};

// The smoothed detector's settings (chunk counts are in 480-sample chunks); defaults as in vad_config.json.
struct SmoothedVadSettings {
  std::uint64_t prefill_frames = 14;
  std::uint64_t onset_frames = 1;
  std::uint64_t hangover_frames = 14;
  float speech_threshold = 0.3f;
  float silence_threshold = 0.2f;
};

// Brings `samples` at `input_rate` to 16 kHz: unchanged at 16 kHz, otherwise a 5-tap centred moving average
// followed by linear interpolation at positions input_rate / 16000 x j (floor(n x 16000 / input_rate) samples).
// `log_suffix` ends the Debug line ("" or " with anti-aliasing").
std::vector<float> to_vad_rate(std::span<const float> samples, std::uint32_t input_rate, std::string_view log_suffix);

// Collects 16 kHz samples and hands them out in whole 480-sample chunks; the remainder waits for the next call.
class VadChunker {
 public:
  VadChunker() { pending_.reserve(2 * VAD_CHUNK); }
  // Runs `on_chunk(chunk)` for each whole chunk after appending `samples`; the first error stops and is returned
  // (the chunks after it are lost, as the detectors promise).
  template <class F>
  util::Status feed(std::span<const float> samples, F&& on_chunk) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::size_t used = 0;
    util::Status status = util::ok();
    while (pending_.size() - used >= VAD_CHUNK) {
      status = on_chunk(std::span<const float>(pending_.data() + used, VAD_CHUNK));
      used += VAD_CHUNK;
      if (!status) break;
    }
    if (!status) {
      pending_.clear();
    } else {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }
    return status;
  }
  // The remainder padded with zeros to one chunk, or nothing when none is pending.
  std::vector<float> take_padded();

 private:
  std::vector<float> pending_;
};

}  // namespace corvane::audio::pipeline
