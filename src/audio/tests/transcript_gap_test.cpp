/*
 * Covers the life of a transcript gap, the stretch of dispatched speech left without a transcript.
 * It is computed from the dispatched spans and the number completed, logged with a reason,
 * persisted into the folder's metadata.json with snake_case keys, and read back as a camelCase
 * view. The command tests add the second source, a dismissal time kept in the database row, which
 * survives without the file. Reading is lenient and skips what it cannot use, while persisting
 * refuses a file of the wrong shape.
 */
#include "audio/common/transcript_gap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/tests/meeting_folder_fixture.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"

namespace corvane::audio::common {
namespace {

namespace fs = std::filesystem;

TEST(UntranscribedTail, TakesTheChunksAfterTheCompletedOnes) {
  // With two completed, {20, 21} and {30, 33} remain: the gap runs from 20 to 33, but its speech
  // is only 1 + 3 = 4 seconds. A completed count equal to or above the number of spans means no
  // gap.
  const std::vector<DispatchedSpan> four = {{10, 12}, {12, 15.5}, {20, 21}, {30, 33}};
  struct Case {
    std::vector<DispatchedSpan> spans;
    std::uint64_t completed;
    std::optional<TranscriptGap> gap;
  } cases[] = {
      {four, 2, TranscriptGap{20, 33, 4, 2}},
      {four, 4, std::nullopt},
      {four, 9, std::nullopt},
      {{{5.25, 7.75}}, 0, TranscriptGap{5.25, 7.75, 2.5, 1}},
      // Overlaps are not merged; out-of-order spans still give the outer bounds.
      {{{0, 1}, {8, 10}, {4, 9}}, 1, TranscriptGap{4, 10, 7, 2}},
  };
  // In the overlapping case the tail is {8, 10} and {4, 9}: bounds 4 to 10, speech 2 + 5 = 7,
  // which is more than the 6 seconds between the bounds.
  for (const auto& c : cases) EXPECT_EQ(untranscribed_tail(c.spans, c.completed), c.gap);

  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  const std::vector<DispatchedSpan> with_nan = {{NaN, 3}, {1, NaN}};
  // A NaN bound is passed over instead of spreading: the start comes from the second span, the end
  // from the first, and both still count as chunks.
  auto gap = untranscribed_tail(with_nan, 0);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->start_s, 1);
  EXPECT_EQ(gap->end_s, 3);
  EXPECT_EQ(gap->chunks, 2u);
}

TEST(UntranscribedTail, LoggedLineShowsRoundedFields) {
  testing::LogLines logs;
  // The call both writes the log line and returns the gap joined with its reason, the form that
  // persist takes.
  auto logged_gap = logged(TranscriptGap{5.25, 7.75, 2.5, 1}, "timed_out");
  EXPECT_EQ(logged_gap.reason, "timed_out");
  EXPECT_TRUE(logs.has(util::LogLevel::Info, "[TX_GAP] start_s=5.25 end_s=7.75 speech_s=2.5 chunks=1"));
}

TEST(GapsView, SkipsMalformedEntriesAndReadsTheTranscriptionRecord) {
  // Only the first entry is usable. The others each break one rule: fractional chunks, negative
  // chunks, no reason, a start given as text, and a bare number in place of an object.
  testing::MeetingFolderTest::write(
      fs::temp_directory_path() / "corvane-gaps-view" / "metadata.json",
      R"({"transcript_gaps":[)"
      R"({"start_s":20,"end_s":33.5,"speech_s":4,"chunks":3,"reason":"ended_by_user","clock":"player","at":"x"},)"
      R"({"start_s":1,"end_s":2,"speech_s":1,"chunks":3.5,"reason":"timed_out"},)"
      R"({"start_s":1,"end_s":2,"speech_s":1,"chunks":-1,"reason":"timed_out"},)"
      R"({"start_s":1,"end_s":2,"speech_s":1,"chunks":1},)"
      R"({"start_s":"1","end_s":2,"speech_s":1,"chunks":1,"reason":"timed_out"},)"
      R"(7],"transcription":{"provider":"deepgram","model":3,"extra":true,"decode":{"word_timings":false}}})");
  const auto view = gaps_view(fs::temp_directory_path() / "corvane-gaps-view");
  // The view is already in memory, so the folder can go before the checks and is not left behind
  // when one fails.
  fs::remove_all(fs::temp_directory_path() / "corvane-gaps-view");
  // Whole numbers come out as doubles (20 becomes 20.0). The numeric model and the absent language
  // both turn into null without spoiling the rest of the record, and wordTimings is lifted out of
  // the nested decode object.
  EXPECT_EQ(util::to_compact(to_json(view)),
            R"({"gaps":[{"startS":20.0,"endS":33.5,"speechS":4.0,"chunks":3,"reason":"ended_by_user"}],)"
            R"("transcription":{"provider":"deepgram","model":null,"language":null,"wordTimings":false},)"
            R"("dismissedAt":null})");

  EXPECT_FALSE(gap_view(util::OrderedJson::parse(R"({"start_s":1,"end_s":2,"speech_s":1,"chunks":1})")));
  // Zero chunks is valid; only negative or fractional counts are refused.
  EXPECT_EQ(gap_view(util::OrderedJson::parse(R"({"start_s":1,"end_s":2,"speech_s":0.5,"chunks":0,"reason":"r"})")),
            (GapView{1, 2, 0.5, 0, "r"}));
}

class TranscriptGapCommandsTest : public testing::MeetingFolderTest {
 protected:
  // Folds answer and error into one string, so a test can compare either with a single
  // expectation.
  std::string gaps(const std::string& id) {
    auto view = get_transcript_gaps(pool_, root_, id);
    return view ? util::to_compact(to_json(*view)) : "error: " + view.error();
  }
};

TEST_F(TranscriptGapCommandsTest, ViewCombinesTheFolderWithTheStoredDismissal) {
  const fs::path folder = add_meeting_folder("m1", "Weekly_2025-01-02_10-00");
  EXPECT_EQ(gaps("m1"), R"({"gaps":[],"transcription":null,"dismissedAt":null})");

  write(folder / "metadata.json",
        R"({"transcription":{"provider":"localWhisper","model":"base","language":"en"},)"
        R"("transcript_gaps":[{"start_s":1.5,"end_s":3,"speech_s":1.5,"chunks":1,"reason":"timed_out"}]})");
  // Takes no recordings root: the dismissal goes to the meeting's row and leaves metadata.json
  // alone.
  ASSERT_TRUE(dismiss_transcript_gap(pool_, "m1"));
  auto first = gaps("m1");
  EXPECT_ANSWER_MATCHES_SCHEMA("get_transcript_gaps", first);
  EXPECT_NE(first.find(R"("gaps":[{"startS":1.5,"endS":3.0,"speechS":1.5,"chunks":1,"reason":"timed_out"}])"),
            std::string::npos);
  EXPECT_NE(first.find(R"("transcription":{"provider":"localWhisper","model":"base","language":"en","wordTimings":null})"),
            std::string::npos);
  // The time itself depends on the clock, so the test only requires that it is no longer null.
  EXPECT_EQ(first.find(R"("dismissedAt":null)"), std::string::npos);

  // A second dismissal answers null and keeps the first time.
  ASSERT_TRUE(dismiss_transcript_gap(pool_, "m1"));
  EXPECT_EQ(gaps("m1"), first);

  // No metadata.json: no gaps, but the dismissal still comes from the row.
  fs::remove(folder / "metadata.json");
  EXPECT_NE(gaps("m1").find(R"({"gaps":[],"transcription":null,"dismissedAt":")"), std::string::npos);
}

TEST_F(TranscriptGapCommandsTest, MeetingsWithoutAFolderOrRowAndBadIds) {
  add_meeting("no-folder", std::nullopt);
  ASSERT_TRUE(dismiss_transcript_gap(pool_, "no-folder"));
  EXPECT_EQ(gaps("no-folder"), R"({"gaps":[],"transcription":null,"dismissedAt":null})");
  // Viewing an unknown id gives the same empty answer as a meeting without a folder, whereas
  // dismissing one, further down, is an error.
  EXPECT_EQ(gaps("nope"), R"({"gaps":[],"transcription":null,"dismissedAt":null})");
  EXPECT_NE(gaps("  ").find("meeting_id cannot be empty"), std::string::npos);

  // The stored path climbs out of the recordings root, which must end in an error and not in an
  // empty view.
  add_meeting("escape", "../../etc");
  EXPECT_EQ(gaps("escape"), "error: Meeting escape folder_path lies outside the recordings root");

  auto missing = dismiss_transcript_gap(pool_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No meeting found with id nope");
}

TEST_F(TranscriptGapCommandsTest, PersistReplacesTheGapsOfAnExistingMetadataFileOnly) {
  const fs::path folder = add_meeting_folder("m1", "Weekly_2025-01-02_10-00");
  const LoggedGap gap{TranscriptGap{20, 33, 4, 2}, "ended_by_user"};

  // The result has two layers: an error for a failure, and inside a success a bool telling whether
  // anything was written. No metadata.json gives false, and none is created.
  auto absent = persist(folder, gap, "2025-01-02T10:00:00+00:00");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(fs::exists(folder / "metadata.json"));

  write(folder / "metadata.json", R"({"version":"1.0","host_label":"Ann","transcript_gaps":[{"old":1}]})");
  auto written = persist(folder, gap, "2025-01-02T10:00:00+00:00");
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(*written);
  // The old array is replaced, not extended; host_label is carried over, version rises from 1.0 to
  // 1.1, and the keys come out in alphabetical order.
  EXPECT_EQ(read(folder / "metadata.json"),
            "{\n  \"host_label\": \"Ann\",\n  \"transcript_gaps\": [\n    {\n      \"at\": "
            "\"2025-01-02T10:00:00+00:00\",\n      \"chunks\": 2,\n      \"clock\": \"player\",\n      \"end_s\": "
            "33.0,\n      \"reason\": \"ended_by_user\",\n      \"speech_s\": 4.0,\n      \"start_s\": 20.0\n    }\n"
            "  ],\n  \"version\": \"1.1\"\n}");
  // The first 80 characters end inside the reason value, so the transcription and dismissal keys
  // that follow play no part.
  EXPECT_EQ(gaps("m1").substr(0, 80),
            std::string(R"({"gaps":[{"startS":20.0,"endS":33.0,"speechS":4.0,"chunks":2,"reason":"ended_by_user"}])")
                .substr(0, 80));

  // Valid JSON, but an array has no place for the key; the call reports this instead of replacing
  // the content.
  write(folder / "metadata.json", "[]");
  auto refused = persist(folder, gap, "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (folder / "metadata.json").string() + " is not a JSON object");
}

}  // namespace
}  // namespace corvane::audio::common
