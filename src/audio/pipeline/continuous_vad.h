// The offline speech detector: the model runner's own segments, taken as they come (no smoothing). Used over
// whole decoded files by import and retranscription, and by the single-stream pipeline when asked for.
//
// A segment runs from the runner's speech start to its speech end, with the runner's samples (or, when the
// runner hands none, the chunks seen since the start); `flush` force-closes speech under way with confidence
// 0.8, ending at the samples processed so far.
//
// Errors: "Failed to create VAD session: {}", "VAD processing failed: {}". A failed call loses its remaining
// chunks; segments finished before the error stay queued for the next successful call. One owner; no locking.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "audio/pipeline/silero_vad_runner.h"
#include "audio/pipeline/speech_segment.h"

namespace corvane::audio::pipeline {

class ContinuousVadProcessor {
 public:
  static util::Result<ContinuousVadProcessor> new_with_params(
      std::uint32_t input_rate, std::uint32_t redemption_ms, std::uint64_t min_speech_ms, float positive_threshold,
      float negative_threshold, const VadRunnerFactory& runner_factory = default_vad_runner_factory());

  util::Result<std::vector<SpeechSegment>> process_audio(std::span<const float> samples);
  util::Result<std::vector<SpeechSegment>> flush();

 private:
  ContinuousVadProcessor(std::unique_ptr<VadRunner> runner, std::uint32_t input_rate);
  util::Status process_chunk(std::span<const float> chunk);
  std::vector<SpeechSegment> take_segments();

  std::unique_ptr<VadRunner> runner_;
  std::uint32_t input_rate_;
  VadChunker chunker_;
  std::deque<SpeechSegment> segments_;
  std::vector<float> speech_buf_;
  std::uint64_t processed_ = 0;  // 16 kHz samples given to the runner
  double speech_start_ms_ = 0.0;
  bool in_speech_ = false;
  bool start_logged_ = false;
};

}  // namespace corvane::audio::pipeline
