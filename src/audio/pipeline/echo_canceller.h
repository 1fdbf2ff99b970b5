// The acoustic echo canceller seam: 10 ms frames of one capture (microphone) and one render (speaker) channel.
// The real one is the WebRTC audio-processing module (echo cancelling only, no gain control, noise suppression
// or filtering, so that the microphone reaches speech detection otherwise untouched); tests use fakes.
//
// One owner; the adaptive state lives inside and carries across frames for the whole recording.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "util/result.h"

namespace corvane::audio::pipeline {

class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  virtual std::size_t frame_size() const = 0;  // samples per frame
  virtual std::string name() const = 0;
  // `capture`, `render` and `output` each hold frame_size() samples.
  virtual util::Status process(std::span<const float> capture, std::span<const float> render,
                               std::span<float> output) = 0;
  virtual util::Status process_capture_only(std::span<const float> capture, std::span<float> output) = 0;
};

// Errors: the module's error code in words.
util::Result<std::unique_ptr<EchoCanceller>> create_webrtc_echo_canceller(unsigned sample_rate);

}  // namespace corvane::audio::pipeline
