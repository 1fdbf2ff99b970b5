// The per-signal mode's speaker signals: for one 10 s window and each of its three local speakers, the samples
// of the frames where that speaker talks, joined into a signal of its own, which the full embedding model then
// embeds. A speaker's clean frames (active, nobody else active) are used when there are at least
// `min_active_frames` of them, else all its active frames; the speaker is skipped unless that count is at least
// `min_active_frames` and at least a fifth of the window's 589 frames, and a signal shorter than
// `min_signal_samples` is dropped. A window running past the recording's end is zero-padded before cutting.
//
// Never fails; pure.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "diarize_core/segmentation.h"

namespace corvane::diarize_core {

inline constexpr std::size_t MIN_SIGNAL_SAMPLES = 8000;  // 0.5 s
inline constexpr std::size_t MIN_ACTIVE_FRAMES = 29;

// Where a signal came from: (window index, local speaker).
using SignalKey = std::pair<std::size_t, std::size_t>;

struct ChunkSignals {
  std::vector<std::vector<float>> signals;
  std::vector<SignalKey> keys;  // one per signal, same order
};

// Entry i = min(floor(i · 589 / 160000), 588): the segmentation frame of sample i of a window.
std::vector<std::size_t> sample_to_frame_table();

// `activity` holds the window's 589 rows; the window starts at window_index · window_step. `frame_of` is the
// table above (160000 entries).
ChunkSignals extract_chunk_signals(std::span<const float> samples, std::span<const SpeakerRow> activity,
                                   std::size_t window_index, std::size_t window_step, std::size_t total_samples,
                                   std::size_t min_signal_samples, std::size_t min_active_frames,
                                   std::span<const std::size_t> frame_of);

}  // namespace corvane::diarize_core
