// Two-stream speech detection of channel mode: one smoothed detector for the echo-cancelled microphone, one for
// the system track, each on its own clock. Each call returns the segments it finished on both sides, tagged with
// their side and ordered by start (a stable order: on equal starts microphone first, each side in its own order).
//
// Errors: the first detector error. When the system step fails, the microphone segments that this call had
// already finished are kept and come out with the next successful call, so no segment is lost. One owner.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/pipeline/smoothed_vad.h"

namespace corvane::audio::pipeline {

enum class Side : std::uint8_t { Microphone = 0, System = 1 };

struct TaggedSpeechSegment {
  SpeechSegment segment;
  Side side = Side::Microphone;
};

class ChannelVadProcessor {
 public:
  static util::Result<ChannelVadProcessor> create(std::uint32_t input_rate, std::uint32_t redemption_ms,
                                                  const SmoothedVadSettings& settings,
                                                  const VadRunnerFactory& runner_factory = default_vad_runner_factory());

  // Either side may be empty.
  util::Result<std::vector<TaggedSpeechSegment>> process_channels(std::span<const float> mic,
                                                                  std::span<const float> system);
  util::Result<std::vector<TaggedSpeechSegment>> flush();

  // Whether the system side is talking now (Speech or Hangover), and the span of that speech from its start to
  // now (the echo gate judges microphone segments against it).
  bool system_active() const;
  std::optional<SpeechSpan> system_speech() const { return system_.current_speech(); }
  VadState system_state() const { return system_.state(); }

 private:
  ChannelVadProcessor(SmoothedVadProcessor mic, SmoothedVadProcessor system);
  template <class MicStep, class SystemStep>
  util::Result<std::vector<TaggedSpeechSegment>> run(MicStep&& mic_step, SystemStep&& system_step);

  SmoothedVadProcessor mic_;
  SmoothedVadProcessor system_;
  std::vector<TaggedSpeechSegment> held_;  // microphone segments of a call whose system step failed
};

}  // namespace corvane::audio::pipeline
