#include "diarization/row_plan.h"

#include <gtest/gtest.h>

#include <cmath>

#include "diarization/tests/plan_builders.h"

namespace corvane::diarization {
namespace {

using database::TranscriptSegment;
using speech::WordTiming;

TranscriptSegment diarized(double a, double b, std::string speaker) {
  return TranscriptSegment{.id = "d", .audio_start_time = a, .audio_end_time = b, .speaker = std::move(speaker)};
}

using testing::planned;
using testing::word;

// Speaker A holds 0–2 s, B 2–4 s.
const std::vector<TranscriptSegment> kSegments = {diarized(0.0, 2.0, "A"), diarized(2.0, 4.0, "B")};
const std::vector<PlannedMeetingSpeaker> kSpeakers = {planned("A", 0), planned("B", 1)};

RowSplitPlan plan_stored(TranscriptRowWithWords row, const std::vector<TranscriptSegment>& segments = kSegments) {
  auto plans = split_rows_to_clusters_with_row_words(std::span(&row, 1), segments, kSpeakers);
  EXPECT_EQ(plans.size(), 1u);
  return plans.at(0);
}

struct SpanView {
  std::optional<std::uint64_t> speaker;
  std::string text;
  std::size_t words;
  bool operator==(const SpanView&) const = default;
};
std::vector<SpanView> view(const RowSplitPlan& plan) {
  std::vector<SpanView> out;
  for (std::size_t i = 0; i < plan.spans.size(); ++i) {
    const auto& s = plan.spans[i];
    EXPECT_EQ(s.ordinal, i);
    out.push_back({s.local_speaker_id, s.text, s.words.size()});
  }
  return out;
}

TEST(RowPlans, SplitsAStoredRowAtSpeakerChanges) {
  const TranscriptRowWithWords row{"r1", 0.0, 4.0, "yes I agree",
                                   {word("yes", 1.0, 1.5), word("I", 2.2, 2.4), word("agree", 2.5, 3.0)}};
  const auto plan = plan_stored(row);
  EXPECT_EQ(plan.transcript_id, "r1");
  EXPECT_EQ(view(plan), (std::vector<SpanView>{{0, "yes", 1}, {1, "I agree", 2}}));
  EXPECT_EQ(plan.spans[1].speaker_key, "B");
  EXPECT_EQ(plan.spans[1].words[0], row.words[1]);
}

TEST(RowPlans, ARowWhoseTextWasEditedStaysWholeUnderItsLongestRun) {
  const std::vector<WordTiming> words = {word("yes", 1.0, 1.5), word("I", 2.2, 2.4), word("agree", 2.5, 3.0)};
  // Only punctuation and case changed: still the words' text, so the row is split.
  EXPECT_EQ(plan_stored({"r1", 0.0, 4.0, "Yes! I  AGREE.", words}).spans.size(), 2u);
  // A word changed: one span, the row's own text, all words, speaker of the longer run (B).
  const auto edited = plan_stored({"r1", 0.0, 4.0, "Yes, we agree.", words});
  EXPECT_EQ(view(edited), (std::vector<SpanView>{{1, "Yes, we agree.", 3}}));
  EXPECT_EQ(edited.spans[0].speaker_key, "B");
  EXPECT_EQ(edited.spans[0].words, words);
  // Runs of equal length: the earlier one.
  const auto tie = plan_stored({"r2", 0.0, 4.0, "one two", {word("uno", 1.0, 1.5), word("dos", 2.5, 3.0)}});
  EXPECT_EQ(view(tie), (std::vector<SpanView>{{0, "one two", 2}}));
}

TEST(RowPlans, SpanTextsAndRuns) {
  // The middle word has empty text.
  EXPECT_EQ(view(plan_stored({"r", 0.0, 2.0, "first third",
                              {word("first", 0.1, 0.4), word("", 0.5, 0.6), word("third", 0.7, 1.0)}})),
            (std::vector<SpanView>{{0, "first third", 3}}));
  // Adjacent words in two segments of one speaker stay two spans.
  const std::vector<TranscriptSegment> twice = {diarized(0.0, 1.0, "A"), diarized(1.0, 2.0, "A")};
  const auto plan = plan_stored({"r", 0.0, 2.0, "a b", {word("a", 0.2, 0.8), word("b", 1.2, 1.8)}}, twice);
  EXPECT_EQ(view(plan), (std::vector<SpanView>{{0, "a", 1}, {0, "b", 1}}));
  // A speaker found by its label only, and one no planned speaker matches.
  std::vector<PlannedMeetingSpeaker> by_label = {planned("k1", 7, "A")};
  const std::vector<TranscriptRowWithWords> rows = {{"r", 0.0, 4.0, "x y", {word("x", 0.5, 1.0), word("y", 3.0, 3.5)}}};
  const auto labelled = split_rows_to_clusters_with_row_words(rows, kSegments, by_label);
  EXPECT_EQ(view(labelled[0]), (std::vector<SpanView>{{7, "x", 1}, {std::nullopt, "y", 1}}));
  EXPECT_EQ(labelled[0].spans[1].speaker_key, "B");
}

TEST(RowPlans, RowsWithoutAUsableWindowOrWords) {
  const ChildSpan empty{};
  for (const auto& [start, end] : std::vector<std::pair<std::optional<double>, std::optional<double>>>{
           {std::nullopt, 3.0}, {1.0, std::nullopt}, {2.0, 2.0}, {3.0, 1.0}}) {
    const auto plan = plan_stored({"r", start, end, "text", {word("text", 1.0, 1.5)}});
    ASSERT_EQ(plan.spans.size(), 1u);
    EXPECT_EQ(plan.spans[0], empty);
  }
  // A valid row without words: one synthetic word spanning it, aligned like any word (mostly in B).
  const auto synthetic = plan_stored({"r", 1.5, 3.5, "hello", {}});
  ASSERT_EQ(synthetic.spans.size(), 1u);
  EXPECT_EQ(synthetic.spans[0].local_speaker_id, 1u);
  EXPECT_EQ(synthetic.spans[0].text, "");
  EXPECT_EQ(synthetic.spans[0].words, (std::vector<WordTiming>{word("", 1.5, 3.5)}));
}

TEST(RowPlans, MeetingWordsGoToTheRowHoldingTheirMidpoint) {
  const std::vector<TranscriptRow> rows = {{"r1", 0.0, 2.0}, {"r2", 2.0, 4.0}, {"r3", std::nullopt, 5.0}};
  // Midpoints 1.0, 2.0 (= the end of r1, the start of r2), 3.0.
  const std::vector<WordTiming> words = {word("a", 0.5, 1.5), word("b", 1.75, 2.25), word("c", 2.5, 3.5)};
  const auto plans = split_rows_to_clusters(rows, kSegments, kSpeakers, words);
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(view(plans[0]), (std::vector<SpanView>{{0, "a", 1}}));
  // b overlaps A and B alike, so it goes to the earlier segment.
  EXPECT_EQ(view(plans[1]), (std::vector<SpanView>{{0, "b", 1}, {1, "c", 1}}));
  EXPECT_EQ(plans[2].spans, std::vector<ChildSpan>{ChildSpan{}});
  EXPECT_TRUE(split_rows_to_clusters({}, kSegments, kSpeakers, words).empty());
  // A row's words keep the meeting list's order, also when that is not the order of their times.
  const std::vector<WordTiming> unordered = {word("late", 3.0, 3.5), word("gone", NAN, 1.0), word("early", 2.5, 2.9)};
  EXPECT_EQ(view(split_rows_to_clusters(rows, kSegments, kSpeakers, unordered)[1]),
            (std::vector<SpanView>{{1, "late early", 2}}));
}

}  // namespace
}  // namespace corvane::diarization
