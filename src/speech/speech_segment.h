// A stretch of speech from the voice-activity detector, or a window cut from the audio for batch transcription:
// an owned copy of its 16 kHz mono samples, its start and end (milliseconds from the start of the audio for the
// detector's segments and the planner's windows) and a score (the planner sets 1.0).
#pragma once

#include <vector>

namespace corvane::speech {

struct SpeechSegment {
  std::vector<float> samples;
  double start = 0.0;
  double end = 0.0;
  float score = 0.0f;
};

}  // namespace corvane::speech
