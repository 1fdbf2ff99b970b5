/*
 * Builds timeline segments from windows of per-frame speaker activity and compares them exactly
 * with hand-computed spans. The timeline tests make 589-frame rows, give each embedding a cluster
 * label and go through vote_spans. Expected ends are stated with frame_start, because spans
 * compare with plain == and must carry the same rounding as the segments. The last two tests call
 * the helpers directly: gap bridging, run finding, rounding and speaker names.
 */
#include "diarize_core/frame_vote_timeline.h"

#include <gtest/gtest.h>

#include "diarize_core/timeline_frames.h"
#include "fixture_support.h"

namespace corvane::diarize_core {
namespace {

SpeakerEmbResult window(std::size_t global_window, std::vector<float> activity, std::size_t local = 0) {
  return {.embedding = {1.0f}, .activity = std::move(activity), .global_window = global_window, .local_speaker = local};
}

// A full window is 589 frames long. Windows 0 and 1 start 58 frames apart, so they share frames 58
// to 588.
std::vector<float> ones() { return std::vector<float>(589, 1.0f); }
std::vector<float> zeros() { return std::vector<float>(589, 0.0f); }

using Seg = testing::SegmentSpan;
using testing::frame_start;

// labels runs parallel to embeddings. Besides reducing segments to spans, this checks on every
// segment that the name follows from the index and that samples and embedding are unset.
std::vector<Seg> vote_spans(const std::vector<SpeakerEmbResult>& embeddings, const std::vector<std::size_t>& labels,
                            std::size_t speakers, double duration, FrameVoteParams params = {}) {
  std::vector<Seg> out;
  for (const auto& s : build_timeline_from_embeddings(embeddings, labels, speakers, duration, params)) {
    EXPECT_EQ(s.speaker, speaker_name(s.speaker_index));
    EXPECT_FALSE(s.samples || s.embedding);
    out.push_back({s.speaker_index, s.start, s.end});
  }
  return out;
}

TEST(FrameVoteTimeline, NoSpeakersOrNoEmbeddingsGiveNothing) {
  EXPECT_TRUE(vote_spans({window(0, ones())}, {0}, 0, 20.0).empty());
  EXPECT_TRUE(vote_spans({}, {}, 2, 20.0).empty());
}

// A speaker's share of a frame is the number of windows where it is active over the number of
// windows covering the frame. Window 0 passes two rows below but counts once.
TEST(FrameVoteTimeline, TheLargestShareTakesTheFrameAndTiesGoToTheHigherSpeaker) {
  // Speaker 1 active in windows 0 and 1, speaker 0 in window 0 only: shares 1.0 and 0.5 where they overlap, 1.0
  // and 1.0 in window 0's first second: speaker 1 throughout.
  EXPECT_EQ(vote_spans({window(0, ones(), 0), window(0, ones(), 1), window(1, ones(), 0)}, {0, 1, 1}, 2, 20.0),
            (std::vector<Seg>{{1, 0.0, frame_start(58 + 589)}}));
  // Speaker 0 in window 0, speaker 1 in window 1: 0.5 each on the overlap goes to speaker 1.
  EXPECT_EQ(vote_spans({window(0, ones()), window(1, ones())}, {0, 1}, 2, 20.0),
            (std::vector<Seg>{{0, 0.0, frame_start(58)}, {1, frame_start(58), frame_start(58 + 589)}}));
}

// The silent windows still count as covering their frames. A share of 1/2 keeps the speaker active
// and 1/3 does not, so the span ends where the third window starts: 2 · 58.9 = 117.8, rounded down
// to 117.
TEST(FrameVoteTimeline, ASpeakerSeenByOneOfThreeWindowsIsInactive) {
  // Window starts 0, 58, 117: shares 1, 1/2, 1/3.
  EXPECT_EQ(vote_spans({window(0, ones()), window(1, zeros()), window(2, zeros())}, {0, 0, 0}, 1, 20.0),
            (std::vector<Seg>{{0, 0.0, frame_start(117)}}));
}

// Windows that were not passed in do not dilute the share: window 47 stands alone here and is
// active over its whole length.
TEST(FrameVoteTimeline, WindowsStartOnTheSecondGridRoundedDown) {
  // 47 · 58.9 = 2768.3.
  EXPECT_EQ(vote_spans({window(47, ones())}, {0}, 1, 100.0),
            (std::vector<Seg>{{0, frame_start(2768), frame_start(2768 + 589)}}));
}

TEST(FrameVoteTimeline, RunsAreCutAtTheDurationAndNoneStartsAtOrAfterIt) {
  // D = 5 s: N = 295 + 589 frames. Window 2 starts at frame 117 and runs past D; window 6 starts at frame 353,
  // past D, and runs to the last frame.
  EXPECT_EQ(vote_spans({window(2, ones())}, {0}, 1, 5.0), (std::vector<Seg>{{0, frame_start(117), 5.0}}));
  // 6 · 58.9 = 353.4, so the run would start at frame 353, beyond the 295 frames of 5 s. It is
  // dropped, not kept with its end before its start.
  EXPECT_TRUE(vote_spans({window(6, ones())}, {0}, 1, 5.0).empty());
  // Labels at or beyond the speaker count are not counted.
  EXPECT_TRUE(vote_spans({window(0, ones())}, {3}, 2, 20.0).empty());
}

TEST(FrameVoteTimeline, MedianFilterOfTheShares) {
  std::vector<float> activity = zeros();
  for (std::size_t f : {0, 2, 3, 6}) activity[f] = 1.0f;  // 1 0 1 1 0 0 1 0 …
  EXPECT_EQ(vote_spans({window(0, activity)}, {0}, 1, 20.0), (std::vector<Seg>{{0, frame_start(0), frame_start(1)},
                                                                               {0, frame_start(2), frame_start(4)},
                                                                               {0, frame_start(6), frame_start(7)}}));
  // Kernel 3: frame 1 sees 1 0 1 and fills, frame 6 sees 0 1 0 and vanishes. Frame 0 survives,
  // which it would not if the row were padded with zeros.
  EXPECT_EQ(vote_spans({window(0, activity)}, {0}, 1, 20.0, {.median_kernel_frames = 3}),
            (std::vector<Seg>{{0, frame_start(0), frame_start(4)}}));
  // An even kernel of 4 gives the spans of a 5-frame one: frame 3 sees 0 1 1 0 0 and falls, frame
  // 4 sees 1 1 0 0 1 and rises.
  EXPECT_EQ(vote_spans({window(0, activity)}, {0}, 1, 20.0, {.median_kernel_frames = 4}),
            (std::vector<Seg>{{0, frame_start(0), frame_start(3)}, {0, frame_start(4), frame_start(5)}}));
}

TEST(FrameVoteTimeline, GapsUpToTheParameterAreBridged) {
  std::vector<float> activity = zeros();
  // The gap 3–8 is six frames long and stays open too.
  for (std::size_t f : {2, 9, 13, 18}) activity[f] = 1.0f;
  // G = 3: the leading gap 0–1 and the gap 10–12 close, 14–17 does not, nothing after 18.
  EXPECT_EQ(vote_spans({window(0, activity)}, {0}, 1, 20.0, {.fill_gap_secs = 3 * TIMELINE_FRAME_SECONDS}),
            (std::vector<Seg>{{0, frame_start(0), frame_start(3)},
                              {0, frame_start(9), frame_start(14)},
                              {0, frame_start(18), frame_start(19)}}));
}

TEST(TimelineFrames, BridgingAndRuns) {
  struct Case {
    std::vector<int> active;
    std::size_t gap;
    std::vector<int> expected;
  };
  // In the first row the leading gap of nine frames exceeds 3 and stays, while the three frames
  // between 9 and 13 fill. In the second, four zeros are one too many.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
      {{1, 0, 0, 0, 0, 1}, 3, {1, 0, 0, 0, 0, 1}},
      {{0, 0, 1, 0, 0}, 3, {1, 1, 1, 0, 0}},  // leading gap closed, trailing not
      {{1, 0, 1}, 0, {1, 0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> row(c.active.begin(), c.active.end());
    bridge_gaps(row, c.gap);
    EXPECT_EQ(row, std::vector<std::uint8_t>(c.expected.begin(), c.expected.end()));
  }
  EXPECT_EQ(gap_frames(0.0), 0u);
  EXPECT_EQ(gap_frames(3 * TIMELINE_FRAME_SECONDS), 3u);
  // A negative time gives 0 and does not wrap round to a huge unsigned count.
  EXPECT_EQ(gap_frames(-1.0), 0u);
  // Runs are half open: 1 1 0 1 gives 0 to 2 and 3 to 4.
  const auto runs = active_runs({1, 1, 0, 1});
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, 0u);
  EXPECT_EQ(runs[0].end, 2u);
  EXPECT_EQ(runs[1].first, 3u);
  EXPECT_EQ(runs[1].end, 4u);  // a run reaching the last frame closes one past it
}

TEST(DiarizationResult, RoundingAndNames) {
  EXPECT_EQ(round_millis(12.3456), 12.346);
  // Halves round away from zero, on both sides.
  EXPECT_EQ(round_millis(0.0005), 0.001);
  EXPECT_EQ(round_millis(-0.0005), -0.001);
  EXPECT_EQ(speaker_name(0), "Speaker 1");
  EXPECT_EQ(speaker_name(11), "Speaker 12");
}

}  // namespace
}  // namespace corvane::diarize_core
