// The speaker timeline of the per-signal mode. Windows of 10 s (589 frames of three local-speaker activities)
// step by `stride_secs`; each window's local speakers are mapped onto the clustering's global speakers (when two
// share one, an assignment gives the speaker to the more active local speaker and the rest nothing), laid onto
// one frame grid with a Hamming weighting and summed. A frame is speech when the covering windows' mean summed
// activity, counted over the window centres only (frames 58 … 530), rounds to at least one speaker; the speaker
// with the highest summed score (ties: the lower index; none scored: speaker 0) takes it.
//
// Runs of at most 0.1 s are dropped. Each segment carries its 16 kHz samples (absent when none lie in its range)
// and the speaker's centroid; start and end are rounded to milliseconds, the end cut at the duration. Never fails;
// pure. Scores are summed window by window, so memory stays linear in frames × speakers.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "diarize_core/clustering/clustering_setup.h"
#include "diarize_core/diarization_result.h"

namespace corvane::diarize_core {

// One window's activity: 589 rows of the three local speakers' values.
using WindowActivity = std::vector<std::array<float, 3>>;

// Where the windows lie on the frame grid: each window's first frame, and the grid's length.
struct WindowGrid {
  std::vector<std::size_t> offsets;
  std::size_t frames = 0;
};

// The grid of `windows` windows stepped by trunc(stride_secs · 16000) samples.
WindowGrid window_grid(double stride_secs, std::size_t windows);

// `clustering` gives the speaker of each (window index, local speaker) key, the centroids and the speaker count.
std::vector<DiarizedSegment> build_timeline(std::span<const WindowActivity> windows, const SpeakerClustering& clustering,
                                            double stride_secs, double fill_gap_secs, double duration,
                                            std::span<const float> samples);

}  // namespace corvane::diarize_core
