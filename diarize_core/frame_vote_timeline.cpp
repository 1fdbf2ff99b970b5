#include "diarize_core/frame_vote_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include "diarize_core/timeline_frames.h"

namespace corvane::diarize_core {
namespace {

constexpr double FRAMES_PER_SECOND = 58.9;

void median_filter(std::vector<float>& row, std::size_t width) {
  const std::size_t half = width / 2;
  const std::vector<float> original = row;
  std::vector<float> values;
  for (std::size_t f = 0; f < row.size(); ++f) {
    const std::size_t first = f >= half ? f - half : 0;
    const std::size_t last = std::min(row.size(), f + half + 1);
    values.assign(original.begin() + static_cast<long>(first), original.begin() + static_cast<long>(last));
    std::sort(values.begin(), values.end());
    row[f] = values[values.size() / 2];
  }
}

}  // namespace

std::vector<DiarizedSegment> build_timeline_from_embeddings(std::span<const SpeakerEmbResult> embeddings,
                                                            std::span<const std::size_t> labels,
                                                            std::size_t speaker_count, double duration,
                                                            const FrameVoteParams& params) {
  if (speaker_count == 0 || embeddings.empty()) return {};
  const double grid_seconds = std::isfinite(duration) && duration > 0.0 ? duration : 0.0;
  const std::size_t n = static_cast<std::size_t>(std::ceil(grid_seconds * FRAMES_PER_SECOND)) + TIMELINE_WINDOW_FRAMES;

  // Shares and coverage; each window start is counted in the coverage once.
  std::vector<std::vector<float>> share(speaker_count, std::vector<float>(n, 0.0f));
  std::vector<float> coverage(n, 0.0f);
  std::set<std::size_t> counted;
  for (std::size_t i = 0; i < embeddings.size() && i < labels.size(); ++i) {
    const std::size_t s = labels[i];
    if (s >= speaker_count) continue;
    const auto b = static_cast<std::size_t>(std::floor(static_cast<double>(embeddings[i].global_window) * FRAMES_PER_SECOND));
    const bool new_window = !counted.contains(b);
    const auto& activity = embeddings[i].activity;
    for (std::size_t j = 0; j < activity.size() && b + j < n; ++j) {
      if (activity[j] != 0.0f) share[s][b + j] += 1.0f;
      if (new_window) coverage[b + j] += 1.0f;
    }
    counted.insert(b);
  }
  for (std::size_t f = 0; f < n; ++f) {
    if (coverage[f] > 0.0f) {
      for (auto& row : share) row[f] /= coverage[f];
    }
  }
  if (params.median_kernel_frames > 1) {
    for (auto& row : share) median_filter(row, params.median_kernel_frames);
  }

  // One speaker per covered frame: the largest share, the higher index on ties.
  std::vector<std::vector<std::uint8_t>> active(speaker_count, std::vector<std::uint8_t>(n, 0));
  for (std::size_t f = 0; f < n; ++f) {
    if (coverage[f] == 0.0f) continue;
    std::size_t best = 0;
    for (std::size_t s = 1; s < speaker_count; ++s) {
      if (share[s][f] >= share[best][f]) best = s;
    }
    if (share[best][f] >= params.activity_threshold) active[best][f] = 1;
  }

  const std::size_t max_gap = gap_frames(params.fill_gap_secs);
  std::vector<DiarizedSegment> segments;
  for (std::size_t s = 0; s < speaker_count; ++s) {
    bridge_gaps(active[s], max_gap);
    for (const FrameRun& run : active_runs(active[s])) {
      const double start = round_millis(static_cast<double>(run.first) * TIMELINE_FRAME_SECONDS);
      const double end = round_millis(std::min(static_cast<double>(run.end) * TIMELINE_FRAME_SECONDS, duration));
      // A run from the duration on lies wholly in the grid's padding: no speech there to store or align to.
      if (!(end > start)) continue;
      segments.push_back({.speaker = speaker_name(s), .start = start, .end = end, .speaker_index = s});
    }
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const DiarizedSegment& a, const DiarizedSegment& b) { return a.start < b.start; });
  return segments;
}

}  // namespace corvane::diarize_core
