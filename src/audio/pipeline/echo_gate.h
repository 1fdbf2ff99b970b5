// The echo gate of channel mode: drops microphone segments that are most likely the system audio heard again
// through the microphone. A microphone segment is dropped when at least half of it overlaps the system speech
// under way (from its start to now), when at least half of it overlaps finished system speech (of this batch or
// of earlier ones within 10 s), or when it starts less than 100 ms after the latest system speech ended (the
// echo canceller's tail). So the user's own words survive when the other side answers at once: a long
// microphone segment that only touches the start of the answer passes. System segments always pass. Times of
// both sides are compared as given.
//
// The gate cannot fail. One owner (the pipeline thread).
#pragma once

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "audio/pipeline/channel_vad.h"

namespace corvane::audio::pipeline {

class EchoGate {
 public:
  static constexpr double OVERLAP_THRESHOLD = 0.5;
  static constexpr double TAIL_HOLD_OFF_MS = 100.0;
  static constexpr double HORIZON_MS = 10000.0;

  // The segments that pass, in batch order. `system_speech`: the system speech under way, none while the system
  // side is silent.
  std::vector<TaggedSpeechSegment> filter(std::vector<TaggedSpeechSegment> batch,
                                          std::optional<SpeechSpan> system_speech);

 private:
  bool has_last_system_end_ = false;
  double last_system_end_ms_ = 0.0;
  std::deque<std::pair<double, double>> system_spans_;  // arrival order
};

}  // namespace corvane::audio::pipeline
