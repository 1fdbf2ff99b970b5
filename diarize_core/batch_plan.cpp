/*
 * Works out cut positions from the sample count alone, so no audio is read; a zero length yields
 * an empty plan.
 */
#include "diarize_core/batch_plan.h"

#include <algorithm>

#include "diarize_core/chunk_embeddings.h"
#include "diarize_core/segmentation.h"

namespace corvane::diarize_core {

std::vector<ChunkSpan> chunk_plan(std::size_t length) {
  std::vector<ChunkSpan> plan;
  if (length == 0) return plan;
  std::size_t start = 0;
  do {
    // Clipping to `length` is what ends the loop: 500000 samples give [0, 480000), then [336000,
    // 500000).
    plan.push_back({start, std::min(start + CHUNK_SAMPLES, length)});
    start += CHUNK_HOP_SAMPLES;
  } while (plan.back().end < length);
  return plan;
}

std::vector<std::size_t> signal_window_starts(std::size_t length, std::size_t step) {
  std::vector<std::size_t> starts;
  if (length == 0) return starts;
  if (length < SEG_WINDOW_SAMPLES) return {0};
  std::size_t start = 0;
  for (; start + SEG_WINDOW_SAMPLES <= length; start += step) starts.push_back(start);
  // An exact fit still gets a tail if `step` is shorter than the window: length 160000, step 16000
  // gives 0 and 16000.
  if (start < length) starts.push_back(start);
  return starts;
}

}  // namespace corvane::diarize_core
