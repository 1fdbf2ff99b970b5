#include "diarize_core/window_timeline.h"

#include <gtest/gtest.h>

#include "diarize_core/clustering/assignment.h"
#include "diarize_core/timeline_frames.h"
#include "fixture_support.h"

namespace corvane::diarize_core {
namespace {

// One window whose local speaker `local` has `value` on frames [first, end).
void set(WindowActivity& w, std::size_t local, std::size_t first, std::size_t end, float value = 1.0f) {
  for (std::size_t f = first; f < end; ++f) w[f][local] = value;
}
WindowActivity silent() { return WindowActivity(589, {0.0f, 0.0f, 0.0f}); }

SpeakerClustering clustering(std::map<EmbeddingKey, std::size_t> keys, std::size_t speakers) {
  SpeakerClustering c{.key_speakers = std::move(keys), .speaker_count = speakers};
  for (std::size_t s = 0; s < speakers; ++s) c.centroids[s] = {static_cast<float>(s), 1.0f};
  return c;
}

using Seg = testing::SegmentSpan;
using testing::frame_start;

std::vector<Seg> window_spans(const std::vector<WindowActivity>& windows, const SpeakerClustering& c,
                              double duration = 10.0) {
  std::vector<Seg> out;
  for (const auto& s : build_timeline(windows, c, 1.0, 0.0, duration, {}))
    out.push_back({s.speaker_index, s.start, s.end});
  return out;
}

TEST(WindowTimeline, GridOfTheStride) {
  const WindowGrid grid = window_grid(2.0, 3);
  EXPECT_EQ(grid.offsets, (std::vector<std::size_t>{0, 118, 236}));
  EXPECT_EQ(grid.frames, 826u);
  EXPECT_EQ(window_grid(1.0, 1).frames, 590u);
  EXPECT_TRUE(window_grid(1.0, 0).offsets.empty());
}

TEST(WindowTimeline, OnlyWindowCentresMakeSpeech) {
  WindowActivity w = silent();
  set(w, 0, 0, 589);
  // Frames 0–57 and the window's last 58 are never speech.
  EXPECT_EQ(window_spans({w}, clustering({{{0, 0}, 0}}, 1)),
            (std::vector<Seg>{{0, frame_start(58), frame_start(531)}}));
  // A mean summed activity of 0.5 rounds to one speaker; just below it to none.
  WindowActivity half = silent();
  set(half, 1, 0, 589, 0.5f);
  EXPECT_EQ(window_spans({half}, clustering({{{0, 1}, 0}}, 1)),
            (std::vector<Seg>{{0, frame_start(58), frame_start(531)}}));
  WindowActivity less = silent();
  set(less, 1, 0, 589, 0.49f);
  EXPECT_TRUE(window_spans({less}, clustering({{{0, 1}, 0}}, 1)).empty());
  EXPECT_TRUE(window_spans({}, clustering({}, 1)).empty());
  EXPECT_TRUE(window_spans({w}, clustering({}, 0)).empty());
}

TEST(WindowTimeline, SharedSpeakerGoesToTheMoreActiveLocalSpeakers) {
  // Local speakers clustered to 2, 0, 2 with mean activities 0.3, 0.5, 0.1: local 0 writes to speaker 2, local 1
  // to speaker 0, local 2 nothing, so frame 235 (local 2 alone) has no score and goes to speaker 0.
  WindowActivity w = silent();
  set(w, 0, 58, 235);   // 177 frames
  set(w, 1, 236, 531);  // 295 frames
  set(w, 2, 235, 236);  // 1 + 58 = 59 frames
  set(w, 2, 531, 589);
  EXPECT_EQ(window_spans({w}, clustering({{{0, 0}, 2}, {{0, 1}, 0}, {{0, 2}, 2}}, 3)),
            (std::vector<Seg>{{2, frame_start(58), frame_start(235)}, {0, frame_start(235), frame_start(531)}}));
}

TEST(WindowTimeline, ScoresDecideAmongSpeechFrames) {
  // A window without keys adds no score but still makes speech: speaker 0 takes it.
  WindowActivity w = silent();
  set(w, 0, 0, 589);
  EXPECT_EQ(window_spans({w}, clustering({}, 2)), (std::vector<Seg>{{0, frame_start(58), frame_start(531)}}));
  // Equal scores: the lower speaker index.
  WindowActivity both = silent();
  set(both, 0, 0, 589);
  set(both, 1, 0, 589);
  EXPECT_EQ(window_spans({both}, clustering({{{0, 0}, 1}, {{0, 1}, 0}}, 2)),
            (std::vector<Seg>{{0, frame_start(58), frame_start(531)}}));
  // Runs of 5 frames (0.085 s) are dropped, of 6 frames (0.102 s) kept.
  WindowActivity short_runs = silent();
  set(short_runs, 0, 100, 105);
  set(short_runs, 1, 200, 206);
  EXPECT_EQ(window_spans({short_runs}, clustering({{{0, 0}, 0}, {{0, 1}, 1}}, 2)),
            (std::vector<Seg>{{1, frame_start(200), frame_start(206)}}));
}

TEST(WindowTimeline, SegmentsCarryTheirSamplesAndTheCentroid) {
  WindowActivity w = silent();
  set(w, 0, 0, 589);
  const auto c = clustering({{{0, 0}, 0}}, 1);
  std::vector<float> samples(100000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  // The run [58, 531) ends past the last sample (6.25 s) and past the duration 9 s.
  auto segments = build_timeline(std::vector<WindowActivity>{w}, c, 1.0, 0.0, 9.0, samples);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].end, 9.0);
  EXPECT_EQ(segments[0].speaker, "Speaker 1");
  ASSERT_TRUE(segments[0].samples);
  const auto first = static_cast<std::size_t>(58 * TIMELINE_FRAME_SECONDS * 16000.0);
  EXPECT_EQ(segments[0].samples->front(), static_cast<float>(first));
  EXPECT_EQ(segments[0].samples->size(), samples.size() - first);
  EXPECT_EQ(segments[0].embedding, c.centroids.at(0));
  // A segment starting after the last sample has none.
  samples.resize(10000);
  segments = build_timeline(std::vector<WindowActivity>{w}, c, 1.0, 0.0, 10.0, samples);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_FALSE(segments[0].samples);
}

TEST(WindowTimeline, GapsAreBridged) {
  WindowActivity w = silent();
  set(w, 0, 58, 200);
  set(w, 0, 203, 300);
  const auto c = clustering({{{0, 0}, 0}}, 1);
  auto segments = build_timeline(std::vector<WindowActivity>{w}, c, 1.0, 3 * TIMELINE_FRAME_SECONDS, 10.0, {});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].start, frame_start(58));
  EXPECT_EQ(segments[0].end, frame_start(300));
  EXPECT_EQ(build_timeline(std::vector<WindowActivity>{w}, c, 1.0, 2 * TIMELINE_FRAME_SECONDS, 10.0, {}).size(), 2u);
}

TEST(Assignment, LeastCostThenPreferredColumnsThenFirstOrder) {
  EXPECT_EQ(solve_assignment({{1, 5}, {5, 1}}), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(solve_assignment({{5, 1}, {1, 5}}), (std::vector<std::size_t>{1, 0}));
  EXPECT_TRUE(solve_assignment({}).empty());
  // Every real cell of a row costs the same; the padding column costs nothing.
  const std::vector<std::vector<std::int64_t>> cost = {{-3005, -3005, 0}, {-5008, -5008, 0}, {-1001, -1001, 0}};
  EXPECT_EQ(solve_assignment(cost), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(solve_assignment(cost, {1, 0, 1}), (std::vector<std::size_t>{1, 0, 2}));
  // A preference never outweighs cost.
  EXPECT_EQ(solve_assignment(cost, {2, 0, 1}), (std::vector<std::size_t>{1, 0, 2}));
}

}  // namespace
}  // namespace corvane::diarize_core
