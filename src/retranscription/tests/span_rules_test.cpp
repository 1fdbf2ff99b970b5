/*
 * Checks the pure rules that a span run is built from, with no database or files. Speech is cut a
 * little before the span start and its samples are shortened in proportion, a found segment is
 * judged by how much of it the saved rows cover, and saved and inserted rows are merged by start
 * time. Speech segments count in milliseconds, transcript rows and spans in seconds.
 */
#include "retranscription/span_rules.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::retranscription {
namespace {

using database::TranscriptSegment;
using speech::SpeechSegment;

// Each sample's value is its own index, so the first value left after a clip tells how many were
// dropped.
SpeechSegment speech(double start, double end, std::size_t samples = 0) {
  SpeechSegment s;
  s.start = start;
  s.end = end;
  s.score = 0.5f;
  for (std::size_t i = 0; i < samples; ++i) s.samples.push_back(static_cast<float>(i));
  return s;
}

// Only the id and the times matter to these rules; the text stays empty.
TranscriptSegment row(std::string id, std::optional<double> start, std::optional<double> end) {
  TranscriptSegment t;
  t.id = std::move(id);
  t.audio_start_time = start;
  t.audio_end_time = end;
  return t;
}

TEST(SpanRules, SegmentsFromCutHalfASecondBeforeTheSpanStart) {
  // Span 12.0 s: the cut is 11,500 ms.
  std::vector<SpeechSegment> in{speech(10'000, 11'500), speech(10'000, 11'501), speech(11'000, 13'000, 32'000),
                                speech(11'500, 12'000, 10), speech(20'000, 21'000, 4)};
  // The third input is worked out so: the cut lies 500 ms into 2,000 ms, a quarter, so 8,000 of
  // its 32,000 samples go and 24,000 stay.
  auto out = segments_from(in, 12.0);
  ASSERT_EQ(out.size(), 4u) << "the segment ending at the cut is dropped";
  // One millisecond past the cut is enough to keep a segment, here shortened to 11,500 to 11,501.
  EXPECT_EQ(out[0].start, 11'500);
  EXPECT_EQ(out[0].end, 11'501);

  EXPECT_EQ(out[1].start, 11'500);
  EXPECT_EQ(out[1].end, 13'000);
  EXPECT_EQ(out[1].score, 0.5f);
  ASSERT_EQ(out[1].samples.size(), 24'000u);
  EXPECT_EQ(out[1].samples.front(), 8'000.0f) << "the last 24,000 samples are kept";

  EXPECT_EQ(out[2].start, 11'500) << "a segment starting at the cut is unchanged";
  EXPECT_EQ(out[2].samples.size(), 10u);
  EXPECT_EQ(out[3].samples.size(), 4u);

  // Span 0.2 s: the cut is -300 ms and nothing changes.
  auto early = segments_from({speech(0, 400, 8), speech(500, 900, 8)}, 0.2);
  ASSERT_EQ(early.size(), 2u);
  EXPECT_EQ(early[0].start, 0);
  EXPECT_EQ(early[0].samples.size(), 8u);
}

TEST(SpanRules, ClippingRoundsHalvesAwayAndClampsTheShare) {
  struct Case {
    SpeechSegment segment;
    double cut;
    std::size_t kept;
  };
  const Case cases[] = {
      {speech(0, 1000, 3), 500, 1},     // 1.5 rounds to 2 dropped
      {speech(0, 1000, 5), 500, 2},     // 2.5 rounds to 3 dropped
      {speech(0, 1000, 4), 5000, 0},    // past the end: nothing left
      {speech(0, 0, 4), 10, 0},         // an empty span: an infinite share saturates
      {speech(50, 40, 4), 60, 4},       // an inverted span gives a negative share: nothing dropped
  };
  // clipped_to sets the start to the cut without looking at the end: with the cut at 5000 the
  // result starts after its end at 1000. Leaving out segments that end by the cut is the work of
  // segments_from.
  for (const auto& c : cases) {
    auto out = clipped_to(c.segment, c.cut);
    EXPECT_EQ(out.samples.size(), c.kept) << c.segment.start << "-" << c.segment.end << " cut " << c.cut;
    EXPECT_EQ(out.start, c.cut);
    EXPECT_EQ(out.end, c.segment.end);
  }
}

TEST(SpanRules, CoverageIsHalfTheSegmentUnderTheUnionOfSavedRows) {
  struct Case {
    const char* name;
    TranscriptSegment segment;
    std::vector<SavedSpan> saved;
    bool covered;
  };
  // With 10 to 14 s the threshold is 2 s. The doubled spans cover 10 to 11.5, so 1.5 s, though
  // their lengths add up to 3.5; the two clipped ones give 0.5 + 0.4 = 0.9 s.
  const Case cases[] = {
      {"exactly half", row("a", 10, 14), {{10, 12}}, true},
      {"just under half", row("a", 10, 14), {{10, 11.9}}, false},
      {"overlap counts once", row("a", 10, 14), {{11, 13}, {10, 12}}, true},
      {"a span covering another twice", row("a", 10, 14), {{10, 11.5}, {10, 11.5}, {10.5, 11}}, false},
      {"spans outside are clipped", row("a", 10, 14), {{0, 10.5}, {13.6, 20}}, false},
      {"one span around it all", row("a", 10, 14), {{0, 100}}, true},
      {"no saved span", row("a", 10, 14), {}, false},
      {"no start", row("a", std::nullopt, 14), {{0, 100}}, false},
      {"no end", row("a", 10, std::nullopt), {{0, 100}}, false},
      {"end equal to start", row("a", 10, 10), {{0, 100}}, false},
      {"end before start", row("a", 12, 10), {{0, 100}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_rows_cover(c.segment, c.saved), c.covered) << c.name;
}

// The inputs are unsorted on both sides, and "f3" and "n1" share start 3 to show which side wins a
// tie.
TEST(SpanRules, FileRowsAreMergedByStartWithSavedOnesFirst) {
  std::vector<TranscriptSegment> file{row("f1", 5, 6), row("f2", 1, 2), row("f3", 3, 4)};
  std::vector<TranscriptSegment> inserted{row("n1", 3, 3.5), row("n2", std::nullopt, 1), row("n3", 0, 0.5),
                                          row("n4", 7, 8)};
  auto merged = span_transcript_rows(file, inserted);
  std::vector<std::string> ids;
  for (const auto& r : merged) ids.push_back(r.id);
  // n2 has no start and counts as 0; at 0 and at 3 the earlier-listed (or saved) row stays first.
  EXPECT_EQ(ids, (std::vector<std::string>{"n2", "n3", "f2", "f3", "n1", "f1", "n4"}));

  // Without transcripts.json the files get only the inserted rows, sorted.
  auto only_new = span_transcript_rows({}, inserted);
  ASSERT_EQ(only_new.size(), 4u);
  EXPECT_EQ(only_new.back().id, "n4");
  EXPECT_EQ(only_new.front().id, "n2");
}

}  // namespace
}  // namespace corvane::retranscription
