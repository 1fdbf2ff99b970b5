/*
 * Feeds align() short hand-made timelines and checks which segment, if any, a word receives. seg()
 * and word() build the input and chosen() reduces the answer to segment indexes for the table of
 * cases. The later tests read whole DiarizedWord values, because grouping and the copied speaker
 * do not show in a bare index.
 */
#include "diarization/align_words.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::diarization {
namespace {

using database::TranscriptSegment;
using speech::WordTiming;

// Either time may be null, which is how the table makes a segment that align() has to skip.
TranscriptSegment seg(std::optional<double> a, std::optional<double> b, std::optional<std::string> speaker = "S") {
  return TranscriptSegment{.id = "s", .audio_start_time = a, .audio_end_time = b, .speaker = std::move(speaker)};
}

WordTiming word(double s, double e, std::string text = "w") { return WordTiming{std::move(text), s, e, {}}; }

std::vector<std::optional<std::size_t>> chosen(const std::vector<TranscriptSegment>& segments,
                                               const std::vector<WordTiming>& words) {
  std::vector<std::optional<std::size_t>> out;
  for (const auto& d : align(segments, words)) out.push_back(d.segment_index);
  return out;
}

// NaN compares false with any number, so a check such as end < start does not catch it.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(Align, ChoosesTheSegmentOfEachWord) {
  struct Case {
    const char* name;
    std::vector<TranscriptSegment> segments;
    std::vector<WordTiming> words;
    std::vector<std::optional<std::size_t>> expected;
  };
  // A near miss still counts: a word 0.2 s past a segment's end takes it, while about 0.3 s on
  // both sides gives nothing. Skipped segments keep their place in the numbering, so the usable
  // one behind three bad ones is index 3, not 0.
  const std::vector<Case> cases = {
      {"overlaps 0.4 and 0.6", {seg(0.0, 1.4), seg(1.4, 3.0)}, {word(1.0, 2.0)}, {1}},
      {"equal overlaps go to the earlier", {seg(0.0, 1.5), seg(1.5, 3.0)}, {word(1.0, 2.0)}, {0}},
      {"0.2 s after one, 0.3 s before the next", {seg(0.0, 1.0), seg(2.0, 3.0)}, {word(1.2, 1.7)}, {0}},
      {"0.3 s from both", {seg(0.0, 1.0), seg(1.8, 3.0)}, {word(1.3, 1.5)}, {std::nullopt}},
      {"an instant 0.3 s from both", {seg(0.0, 1.0), seg(1.6, 3.0)}, {word(1.3, 1.3)}, {std::nullopt}},
      {"unusable segments are skipped",
       {seg(std::nullopt, 2.0), seg(NaN, 2.0), seg(2.0, 1.0), seg(0.5, 2.5)},
       {word(1.0, 2.0)},
       {3}},
      {"no segments", {}, {word(1.0, 2.0)}, {std::nullopt}},
      {"a zero-length word at an instant inside a segment", {seg(0.0, 1.0), seg(1.0, 3.0)}, {word(2.0, 2.0)}, {1}},
      {"a NaN word stays unassigned", {seg(0.0, 10.0)}, {word(NaN, NaN)}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chosen(c.segments, c.words), c.expected);
  }
}

TEST(Align, AZeroLengthWordFollowsItsGroupNotItsInstant) {
  // The group spans 10.0–12.0 s; the word's own instant (11.0 s) lies in segment 1 only, but segment 2 has the
  // larger intersection-over-union with the group (0.95 / 2.0 against 0.4 / 2.0).
  const std::vector<TranscriptSegment> segments = {seg(0.0, 9.0), seg(10.8, 11.2, "A"), seg(11.05, 12.0, "B")};
  // Both gaps are 0.1 s (10.9 to 11.0, 11.0 to 11.1), so the three words form one group.
  const std::vector<WordTiming> words = {word(10.0, 10.9, "one"), word(11.0, 11.0, "two"), word(11.1, 12.0, "three")};
  const auto aligned = align(segments, words);
  ASSERT_EQ(aligned.size(), 3u);
  EXPECT_EQ(aligned[1].segment_index, 2u);
  EXPECT_EQ(aligned[1].speaker, "B");
  // A gap above 0.15 s starts a new group: alone at an instant, the word goes to the segment around it.
  const std::vector<WordTiming> apart = {word(10.0, 10.5), word(11.0, 11.0), word(11.5, 12.0)};
  // Both gaps are now 0.5 s, and 11.0 lies within 10.8–11.2.
  EXPECT_EQ(align(segments, apart)[1].segment_index, 1u);
}

TEST(Align, CopiesTheWordAndTheSegmentsSpeaker) {
  const std::vector<TranscriptSegment> segments = {seg(0.0, 1.0, std::nullopt), seg(1.0, 2.0, "Speaker 2")};
  // The first word gets index 0 but no speaker, as its segment has none. The third starts 3 s
  // after the last segment ends and gets neither.
  const std::vector<WordTiming> words = {WordTiming{"hi", 0.1, 0.5, 0.75f}, word(1.2, 1.8, "there"),
                                         word(5.0, 6.0, "far")};
  const auto aligned = align(segments, words);
  ASSERT_EQ(aligned.size(), 3u);
  EXPECT_EQ(aligned[0], (DiarizedWord{"hi", std::nullopt, 0.75f, 0.1, 0.5, 0}));
  EXPECT_EQ(aligned[1], (DiarizedWord{"there", "Speaker 2", std::nullopt, 1.2, 1.8, 1}));
  EXPECT_EQ(aligned[2], (DiarizedWord{"far", std::nullopt, std::nullopt, 5.0, 6.0, std::nullopt}));
  EXPECT_TRUE(align(segments, {}).empty());
}

}  // namespace
}  // namespace corvane::diarization
