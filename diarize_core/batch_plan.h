// Where the batch run cuts a recording: the 30 s outer chunks of the shared-backbone pipeline (hop 21 s, so
// neighbours overlap by 9 s; only the last may be shorter) and the 10 s window starts of the per-signal pipeline.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace corvane::diarize_core {

inline constexpr std::size_t CHUNK_HOP_SAMPLES = 336000;  // 21 s

struct ChunkSpan {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive; at most start + 480000
  bool operator==(const ChunkSpan&) const = default;
};

// One chunk [0, length) up to 480000 samples; above that starts 0, 336000, … while the previous chunk ended
// before `length`. No samples, no chunk.
std::vector<ChunkSpan> chunk_plan(std::size_t length);

// Starts 0, step, 2·step, … of the 10 s windows that fit, then one partial window when the next start is still
// inside; a recording shorter than one window gets the single start 0. `step` is at least 1.
std::vector<std::size_t> signal_window_starts(std::size_t length, std::size_t step);

}  // namespace corvane::diarize_core
