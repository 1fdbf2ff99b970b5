// The voice-activity model runner seam: something that is fed 16 kHz mono audio in chunks and answers, per
// chunk, the speech-start and speech-end transitions it found. The speech detectors (speech_detectors.h) build
// their segments from these transitions; the real runner is Silero on ONNX Runtime (silero_vad_runner.h), tests
// use a scripted one.
//
// Times are milliseconds on the runner's own clock: 16 kHz samples given to it since its creation.
// Concurrency: one owner per runner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "util/result.h"

namespace corvane::audio::pipeline {

struct VadRunnerSettings {
  std::uint32_t sample_rate = 16000;
  float positive_threshold = 0.3f;  // a window at or above it is speech
  float negative_threshold = 0.2f;  // a window below it is silence; in between, speech under way continues
  // Silence that must last before speech under way ends (and before an unconfirmed onset is dropped).
  std::uint32_t redemption_ms = 500;
  // Speech must add up to this much before its start is reported.
  std::uint64_t min_speech_ms = 250;
  // The reported start lies this much before the first speech window (never before the previous segment's end
  // or the clock's origin), so a segment keeps the soft onset of its first word.
  std::uint32_t pre_speech_pad_ms = 300;
  // Of the silence that ended the speech, a segment keeps at most this much after its last speech window.
  std::uint32_t post_speech_pad_ms = 400;
};

struct VadTransition {
  enum class Kind { SpeechStart, SpeechEnd };
  Kind kind = Kind::SpeechStart;
  double start_ms = 0.0;
  double end_ms = 0.0;          // SpeechEnd only
  std::vector<float> samples;   // SpeechEnd only: the audio from the reported start to the end (may be empty)
};

class VadRunner {
 public:
  virtual ~VadRunner() = default;
  // One chunk of 16 kHz samples; the transitions completed by it, in order.
  virtual util::Result<std::vector<VadTransition>> process_chunk(std::span<const float> chunk) = 0;
};

using VadRunnerFactory = std::function<util::Result<std::unique_ptr<VadRunner>>(const VadRunnerSettings&)>;

}  // namespace corvane::audio::pipeline
