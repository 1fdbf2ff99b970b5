// One speaker embedding of a (10 s window, local speaker) pair, as the shared-backbone embedding step makes it and
// the finalisation consumes it. A plain value.
#pragma once

#include <cstddef>
#include <vector>

namespace corvane::diarize_core {

struct SpeakerEmbResult {
  std::vector<float> embedding;   // as many values as the FC bias
  std::vector<float> activity;    // the speaker's 589 activity values in the window
  std::size_t global_window = 0;  // the window's second on the recording's grid
  std::size_t local_speaker = 0;  // 0, 1 or 2
  float clean_ratio = 0.0f;       // frames active without overlap, over 589
};

}  // namespace corvane::diarize_core
