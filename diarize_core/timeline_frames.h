// What the two speaker timelines share: the segmentation frame grid (589 frames per 10 s window, 58.9 per
// second), closing short inactive gaps in a speaker's row of active marks, and cutting such a row into runs.
// Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::diarize_core {

inline constexpr double TIMELINE_FRAME_SECONDS = 0.01697792869269949;  // 10 / 589
inline constexpr std::size_t TIMELINE_WINDOW_FRAMES = 589;

// The gap length in frames: seconds over the frame length, rounded half away from zero (0 for no gap, and for
// anything not a positive number).
std::size_t gap_frames(double gap_seconds);

// Marks active every run of inactive frames of length at most `max_gap` that ends at an active frame; the run at
// the very start counts, the one at the end does not. Nothing changes when `max_gap` is 0.
void bridge_gaps(std::vector<std::uint8_t>& active, std::size_t max_gap);

// A maximal run of active frames [first, end).
struct FrameRun {
  std::size_t first = 0;
  std::size_t end = 0;
};

// The runs of `active` in order; a run reaching the last frame ends at active.size().
std::vector<FrameRun> active_runs(const std::vector<std::uint8_t>& active);

}  // namespace corvane::diarize_core
