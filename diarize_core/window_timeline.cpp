/*
 * Turns overlapping windows of local activity into one sorted list of speaker segments.
 * build_timeline gets the window positions from window_grid, then makes two passes over the
 * windows: one decides where there is speech, the other sums scores per global speaker through the
 * mapping of window_speakers. Each speech frame goes to one speaker, and the resulting rows are
 * bridged, cut into runs and made into segments. Both passes must use the same offsets, or speech
 * and scores would describe different moments.
 */
#include "diarize_core/window_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "diarize_core/clustering/assignment.h"
#include "diarize_core/segmentation.h"
#include "diarize_core/timeline_frames.h"

namespace corvane::diarize_core {
namespace {

constexpr double SAMPLES_PER_FRAME = 271.6468590831918;  // 160000 / 589
// Leaves out 58 frames at each edge of a window (0 to 57 and 531 to 588), just under a second,
// when speech is counted. The scores still use all 589.
constexpr std::size_t CENTRE_FIRST = 58;
constexpr std::size_t CENTRE_LAST = 530;
// Negative because the solver looks for the lowest total, so more activity must cost less. The
// factor keeps four decimals of the mean in an integer: 0.25 becomes -2500.
constexpr double COST_SCALE = -10000.0;
constexpr double SHORTEST_SEGMENT = 0.1;

// The weights are computed on the first call and shared by later ones; initialising a
// function-local static is thread-safe. Both ends weigh about 0.08 rather than 0, so a frame
// reached only by a window's edge still gets a score.
const std::array<float, TIMELINE_WINDOW_FRAMES>& hamming() {
  static const auto weights = [] {
    std::array<float, TIMELINE_WINDOW_FRAMES> h{};
    for (std::size_t i = 0; i + 1 < h.size(); ++i) {
      const float angle = (6.2831855f * static_cast<float>(i)) / 588.0f;
      h[i] = 0.54f - 0.46f * std::cos(angle);
    }
    h[h.size() - 1] = 0.54f - 0.46f;
    return h;
  }();
  return weights;
}

// A mean activity's cost, cut toward zero; values the segmentation cannot give (NaN, beyond the i64 range) are
// kept inside it.
std::int64_t activity_cost(const WindowActivity& window, std::size_t local) {
  float sum = 0.0f;
  for (const auto& row : window) sum += row[local];
  // Divides by the full 589 even when the window has fewer rows, so absent rows count as silence.
  const double cost = (static_cast<double>(sum) / static_cast<double>(TIMELINE_WINDOW_FRAMES)) * COST_SCALE;
  if (std::isnan(cost)) return 0;
  constexpr double LIMIT = 9.0e18;
  return static_cast<std::int64_t>(std::clamp(cost, -LIMIT, LIMIT));
}

// The global speaker each local speaker of the window writes its activity to (none: writes nothing).
std::array<std::optional<std::size_t>, 3> window_speakers(const WindowActivity& window, std::size_t w,
                                                          const SpeakerClustering& clustering) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (local speaker, global speaker)
  for (std::size_t i = 0; i < 3; ++i) {
    if (auto it = clustering.key_speakers.find({w, i}); it != clustering.key_speakers.end()) {
      pairs.emplace_back(i, it->second);
    }
  }
  std::vector<std::size_t> distinct;
  for (const auto& p : pairs) distinct.push_back(p.second);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  std::array<std::optional<std::size_t>, 3> target{};
  // Equal sizes mean that no global speaker occurs twice, so the clustering's mapping is used as
  // it is. This also covers a window without any keys, where every target stays empty.
  if (distinct.size() == pairs.size()) {
    for (const auto& [local, speaker] : pairs) target[local] = speaker;
    return target;
  }
  // Two local speakers share a global one: every column of a row costs the row's activity, so the solver gives
  // the real columns to the most active rows; among equal matchings it keeps each row's clustered speaker.
  const std::size_t n = pairs.size();
  // The matrix is square, and its columns from distinct.size() on cost 0 and stand for no speaker.
  // Example: locals 0, 1, 2 map to speakers 4, 4, 7 with mean activity 0.5, 0.25, 0.375. The costs
  // are -5000, -2500, -3750, so rows 0 and 2 get the two real columns, speakers 4 and 7 as
  // preferred, and local 1 writes nothing.
  std::vector<std::vector<std::int64_t>> cost(n, std::vector<std::int64_t>(n, 0));
  std::vector<std::optional<std::size_t>> preferred(n);
  for (std::size_t r = 0; r < n; ++r) {
    const std::int64_t c = activity_cost(window, pairs[r].first);
    for (std::size_t col = 0; col < distinct.size(); ++col) cost[r][col] = c;
    preferred[r] = static_cast<std::size_t>(
        std::lower_bound(distinct.begin(), distinct.end(), pairs[r].second) - distinct.begin());
  }
  const std::vector<std::size_t> columns = solve_assignment(cost, preferred);
  for (std::size_t r = 0; r < n; ++r) {
    if (columns[r] < distinct.size()) target[pairs[r].first] = distinct[columns[r]];
  }
  return target;
}

}  // namespace

WindowGrid window_grid(double stride_secs, std::size_t windows) {
  WindowGrid grid;
  // Must come before windows - 1 below, which would wrap around for an unsigned 0.
  if (windows == 0) return grid;
  const double step = std::trunc(stride_secs * SAMPLE_RATE);
  for (std::size_t w = 0; w < windows; ++w) {
    // Rounds from the window's total sample position, so rounding errors do not add up from window
    // to window. A stride of 1 s gives offsets 0, 59, 118 (from 58.9 and 117.8).
    grid.offsets.push_back(static_cast<std::size_t>(std::round(step * static_cast<double>(w) / SAMPLES_PER_FRAME)));
  }
  grid.frames = static_cast<std::size_t>(
                    std::round((static_cast<double>(windows - 1) * stride_secs + 10.0) / TIMELINE_FRAME_SECONDS)) +
                1;
  return grid;
}

std::vector<DiarizedSegment> build_timeline(std::span<const WindowActivity> windows, const SpeakerClustering& clustering,
                                            double stride_secs, double fill_gap_secs, double duration,
                                            std::span<const float> samples) {
  const std::size_t speakers = clustering.speaker_count;
  if (speakers == 0 || windows.empty()) return {};
  const WindowGrid grid = window_grid(stride_secs, windows.size());
  const std::size_t n = grid.frames;
  const auto& h = hamming();

  // Speech: the mean summed activity over the window centres covering a frame.
  std::vector<float> speech_sum(n, 0.0f);
  std::vector<float> coverage(n, 0.0f);
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const std::size_t offset = grid.offsets[w];
    for (std::size_t f = offset; f < std::min(offset + TIMELINE_WINDOW_FRAMES, n); ++f) {
      const std::size_t d = f - offset;
      if (d < CENTRE_FIRST || d > CENTRE_LAST || d >= windows[w].size()) continue;
      const auto& row = windows[w][d];
      speech_sum[f] += row[0] + row[1] + row[2];
      coverage[f] += 1.0f;
    }
  }

  // Scores: each window's mapped activity, Hamming-weighted, summed onto the grid.
  std::vector<std::vector<float>> aggregated(n, std::vector<float>(speakers, 0.0f));
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const auto target = window_speakers(windows[w], w, clustering);
    const std::size_t offset = grid.offsets[w];
    for (std::size_t f = offset; f < std::min(offset + TIMELINE_WINDOW_FRAMES, n); ++f) {
      const std::size_t d = f - offset;
      if (d >= windows[w].size()) break;
      for (std::size_t local = 0; local < 3; ++local) {
        // A clustered index at or beyond the speaker count is skipped, as the row has no cell for
        // it.
        if (target[local] && *target[local] < speakers) {
          aggregated[f][*target[local]] += windows[w][d][local] * h[d];
        }
      }
    }
  }

  std::vector<std::vector<std::uint8_t>> active(speakers, std::vector<std::uint8_t>(n, 0));
  for (std::size_t f = 0; f < n; ++f) {
    // Frames 0 to 57 lie in no window's centre, so they can become active only through bridging.
    if (coverage[f] <= 0.0f) continue;
    // The count is only compared with 0: a mean of 0.5 rounds to 1 and marks the frame, and a mean
    // of 2 still marks a single speaker.
    const double count = std::min(static_cast<double>(speakers), static_cast<double>(std::round(speech_sum[f] / coverage[f])));
    if (!(count != 0.0)) continue;
    std::size_t best = 0;
    for (std::size_t s = 1; s < speakers; ++s) {
      if (aggregated[f][s] > aggregated[f][best]) best = s;
    }
    active[best][f] = 1;
  }

  const std::size_t max_gap = gap_frames(fill_gap_secs);
  std::vector<DiarizedSegment> segments;
  for (std::size_t s = 0; s < speakers; ++s) {
    // Bridging has to precede the length check, so that short pieces separated by small gaps merge
    // instead of being dropped one by one. A gap setting of 0.5 s closes up to 29 frames.
    bridge_gaps(active[s], max_gap);
    for (const FrameRun& run : active_runs(active[s])) {
      const double start = static_cast<double>(run.first) * TIMELINE_FRAME_SECONDS;
      const double end = std::min(static_cast<double>(run.end) * TIMELINE_FRAME_SECONDS, duration);
      // Five frames (0.085 s) are dropped, six (0.102 s) are kept. A run starting after the
      // duration has a negative length here and goes too.
      if (!(end - start > SHORTEST_SEGMENT)) continue;
      DiarizedSegment segment{.speaker = speaker_name(s),
                              .start = round_millis(start),
                              .end = round_millis(end),
                              .speaker_index = s};
      // The sample range comes from the unrounded times, so it can differ slightly from the
      // reported milliseconds.
      const auto first = static_cast<std::size_t>(start * SAMPLE_RATE);
      const auto last = static_cast<std::size_t>(std::min(end * SAMPLE_RATE, static_cast<double>(samples.size())));
      if (first < last) segment.samples.emplace(samples.begin() + static_cast<long>(first), samples.begin() + static_cast<long>(last));
      if (auto it = clustering.centroids.find(s); it != clustering.centroids.end()) segment.embedding = it->second;
      segments.push_back(std::move(segment));
    }
  }
  // Segments were collected speaker by speaker; the stable sort keeps the lower speaker index
  // first when rounded starts are equal.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const DiarizedSegment& a, const DiarizedSegment& b) { return a.start < b.start; });
  return segments;
}

}  // namespace corvane::diarize_core
