#include "diarize_core/timeline_frames.h"

#include <cmath>

namespace corvane::diarize_core {

std::size_t gap_frames(double gap_seconds) {
  const double frames = std::round(gap_seconds / TIMELINE_FRAME_SECONDS);
  // Also refuses NaN: a gap that is not a positive number closes nothing.
  if (!(frames > 0.0)) return 0;
  return static_cast<std::size_t>(frames);
}

void bridge_gaps(std::vector<std::uint8_t>& active, std::size_t max_gap) {
  if (max_gap == 0) return;
  std::size_t gap_start = 0;
  bool in_gap = true;  // frame 0 begins a run of inactive frames
  for (std::size_t f = 0; f < active.size(); ++f) {
    if (active[f]) {
      if (in_gap && f - gap_start <= max_gap) {
        for (std::size_t g = gap_start; g < f; ++g) active[g] = 1;
      }
      in_gap = false;
    } else if (!in_gap) {
      gap_start = f;
      in_gap = true;
    }
  }
}

std::vector<FrameRun> active_runs(const std::vector<std::uint8_t>& active) {
  std::vector<FrameRun> runs;
  std::size_t f = 0;
  while (f < active.size()) {
    if (!active[f]) {
      ++f;
      continue;
    }
    const std::size_t first = f;
    while (f < active.size() && active[f]) ++f;
    runs.push_back({first, f});
  }
  return runs;
}

}  // namespace corvane::diarize_core
