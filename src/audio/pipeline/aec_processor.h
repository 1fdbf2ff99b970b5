// Echo cancelling of one microphone frame against the speaker frame of the same instant. Frames of any length
// are cut into the canceller's own frames (the tail padded with silence); the result holds exactly as many
// samples as the microphone frame, clamped to [-1, 1] with NaN replaced by 0. A speaker frame that is empty or
// all zeros runs the microphone alone. A canceller error on a frame passes that frame's microphone through (with
// a Warn line in `process`).
//
// Creation errors: "Failed to create echo canceller: {}"; the pipeline then runs without echo cancelling.
// One owner (the pipeline thread); the three frame buffers are reused, each call allocates only its result.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/pipeline/echo_canceller.h"

namespace corvane::audio::pipeline {

class AecProcessor {
 public:
  static util::Result<AecProcessor> create(std::uint32_t sample_rate);
  // With a canceller of one's own (tests).
  static util::Result<AecProcessor> with_canceller(std::uint32_t sample_rate,
                                                   util::Result<std::unique_ptr<EchoCanceller>> canceller);

  std::vector<float> process(std::span<const float> mic, std::span<const float> spk);
  std::vector<float> process_mic_only(std::span<const float> mic);
  std::size_t frame_size() const { return frame_size_; }

 private:
  AecProcessor(std::unique_ptr<EchoCanceller> canceller, std::uint32_t sample_rate);
  std::vector<float> run(std::span<const float> mic, std::span<const float> spk, bool with_render);

  std::unique_ptr<EchoCanceller> canceller_;
  std::uint32_t sample_rate_;
  std::size_t frame_size_;
  std::vector<float> capture_buf_, render_buf_, output_buf_;
};

}  // namespace corvane::audio::pipeline
