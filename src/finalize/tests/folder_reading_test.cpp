/*
 * Checks the decisions and readers that finalisation rests on: the status and title taken from
 * metadata, the verdict on each line to recover, the file reads with their single retry, the hold
 * of a live session and the rescue event. The pure functions run on literal inputs. The reader
 * tests force a read error by putting a directory where the file belongs, and repair it from
 * inside the pause callback, which runs between the two attempts. The session test passes its own
 * instants, so nothing here waits for real time.
 */
#include "finalize/folder_reading.h"

#include <gtest/gtest.h>

#include <chrono>

#include "audio/session/session_owner.h"
#include "finalize/analytics_events.h"
#include "finalize/tests/finalize_test_support.h"

namespace corvane::finalize {
namespace {

using namespace std::chrono_literals;
using testing::FinalizeFixture;
using testing::seg;
namespace fs = std::filesystem;

// 'completed' is the fallback whenever nothing usable says otherwise. A value of the wrong type
// counts as absent: the text "true" is no flag, 3 is no status, and a root that is an array has no
// keys.
TEST(StatusFrom, SealFlagAndRecordingWinOverErrorAndWrongTypesAreAbsent) {
  struct Case {
    const char* json;
    std::string_view status;
  };
  const Case cases[] = {
      {R"({"status": "error", "truth": {"seal_pending": true}})", "interrupted"},
      {R"({"status": "recording"})", "interrupted"},
      {R"({"truth": {"seal_pending": "true"}})", "completed"},
      {R"({"status": "error"})", "error"},
      {R"({"status": "completed", "truth": {"seal_pending": false}})", "completed"},
      {R"({"status": 3})", "completed"},
      {R"(["recording"])", "completed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_from(util::OrderedJson::parse(c.json)), c.status) << c.json;
  }
}

// Hour 0 shows as 12 AM, 12 stays 12 PM and 13 becomes 1 PM. Hour 24 and minute 60 are refused,
// and the whole name must fit the form, so missing seconds or a leading space give no title.
TEST(DefaultDisplayTitle, BothAutomaticFormsOnATwelveHourClock) {
  struct Case {
    const char* name;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"Meeting 2025-03-04_09-07-00", "New Meeting \u00b7 9:07 AM"},
      {"Meeting 04_03_25_00_05_00", "New Meeting \u00b7 12:05 AM"},
      {"Meeting 2025-03-04_13-30-00", "New Meeting \u00b7 1:30 PM"},
      {"Meeting 2025-03-04_12-00-00", "New Meeting \u00b7 12:00 PM"},
      {"Meeting 2025-03-04_24-00-00", std::nullopt},
      {"Meeting 2025-03-04_09-60-00", std::nullopt},
      {"Meeting 2025-03-04_09-07", std::nullopt},
      {"Weekly sync", std::nullopt},
      {" Meeting 2025-03-04_09-07-00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(default_display_title(c.name), c.title) << c.name;
  // `display_title` falls back to the name itself where the other function answers nothing.
  EXPECT_EQ(display_title("Weekly sync"), "Weekly sync");
  EXPECT_EQ(display_title("Meeting 2025-03-04_09-07-00"), "New Meeting \u00b7 9:07 AM");
}

TEST(ClassifyRecoverLine, HalfCoverageSequenceIdsAndUntimedRows) {
  const std::vector<StoredSpan> half{{0.0, 5.0}};
  // Exactly half covered is present; slightly less is missing when every row is timed.
  EXPECT_EQ(classify_recover_line(seg(std::nullopt, 0, 10), {}, half, true), RecoverLine::Present);
  // The stored 0-5 covers 4.99 of these 10 s, just under half.
  EXPECT_EQ(classify_recover_line(seg(std::nullopt, 0.01, 10.01), {}, {{0.0, 5.0}}, true), RecoverLine::Missing);
  // Overlapping stored spans are counted once.
  EXPECT_EQ(classify_recover_line(seg(std::nullopt, 0, 10), {}, {{0, 3}, {1, 4}}, true), RecoverLine::Missing);
  // The union of the first two spans is 0-4, and 9-12 is cut to 9-10, which makes 4 + 1 = 5.
  // Adding the lengths of 0-3 and 1-4 would give 6 of 10 s and wrongly turn the line above into a
  // present one.
  EXPECT_DOUBLE_EQ(covered_length(0, 10, {{0, 3}, {1, 4}, {9, 12}}), 5.0);
  // No rows: a timed segment is missing, an untimed one unproven.
  EXPECT_EQ(classify_recover_line(seg(std::nullopt, 1, 2), {}, {}, true), RecoverLine::Missing);
  EXPECT_EQ(classify_recover_line(seg(std::nullopt), {}, {}, true), RecoverLine::Unproven);
  // A line that ends where it starts has no length to be covered, so it is treated like one
  // without times.
  EXPECT_EQ(classify_recover_line(seg(std::nullopt, 2, 2), {}, {}, true), RecoverLine::Unproven);
  // A row lacking a time: not provably missing.
  EXPECT_EQ(classify_recover_line(seg(std::nullopt, 20, 30), {}, half, false), RecoverLine::Unproven);
  // A stored sequence id decides before any time; one beyond the signed range never matches.
  EXPECT_EQ(classify_recover_line(seg(7), {7}, {}, true), RecoverLine::Present);
  // 2^63 is one above the largest signed 64-bit value, so the id cannot match a stored one and the
  // times decide: 1-2 with no stored spans is missing.
  EXPECT_EQ(classify_recover_line(seg(std::uint64_t(1) << 63, 1, 2), {-static_cast<std::int64_t>(1) << 62}, {}, true),
            RecoverLine::Missing);
}

class ReadersTest : public FinalizeFixture {};

TEST_F(ReadersTest, MetadataReadErrorIsRetriedOnceMissingAndBadJsonAreNot) {
  auto folder = make_folder("m").path;
  // Missing: absent at once.
  EXPECT_TRUE(std::holds_alternative<MetadataAbsent>(read_metadata(folder, env_.pause)));
  EXPECT_EQ(pauses_, 0);
  // Not JSON: unreadable, no retry.
  database::db_testing::write_file(folder / "metadata.json", "{not json");
  auto bad = read_metadata(folder, env_.pause);
  ASSERT_TRUE(std::holds_alternative<MetadataUnreadable>(bad));
  EXPECT_TRUE(std::get<MetadataUnreadable>(bad).reason.starts_with("parse ")) << std::get<MetadataUnreadable>(bad).reason;
  EXPECT_EQ(pauses_, 0);
  // A read failure (a folder in the file's place) that clears during the pause: the retry reads it.
  fs::remove(folder / "metadata.json");
  fs::create_directory(folder / "metadata.json");
  // The callback runs after the first attempt failed and before the second, so the file is
  // readable only for the retry.
  auto healed = read_metadata(folder, [&](std::chrono::milliseconds pause) {
    EXPECT_EQ(pause, 100ms);
    ++pauses_;
    // The directory has to go first, because a file cannot be written at a path that a directory
    // occupies.
    fs::remove(folder / "metadata.json");
    database::db_testing::write_file(folder / "metadata.json", R"({"deleted_at": null})");
  });
  EXPECT_EQ(pauses_, 1);
  // Shows that the retry's content is what is returned: the repaired file carries the `deleted_at`
  // key.
  EXPECT_TRUE(is_tombstoned(healed));
  // A failure that stays: unreadable "read <path>: ...".
  fs::remove(folder / "metadata.json");
  fs::create_directory(folder / "metadata.json");
  auto stuck = read_metadata(folder, env_.pause);
  ASSERT_TRUE(std::holds_alternative<MetadataUnreadable>(stuck));
  EXPECT_TRUE(std::get<MetadataUnreadable>(stuck).reason.starts_with("read ")) << std::get<MetadataUnreadable>(stuck).reason;
  // The counter runs through the whole test: one pause for the healed read and one for this, so a
  // lasting failure is retried once and not again.
  EXPECT_EQ(pauses_, 2);
}

TEST_F(ReadersTest, SegmentsParseErrorIsNotRetriedReadErrorIsAndMissingIsEmpty) {
  auto folder = make_folder("m").path;
  auto none = read_segments(folder, env_.pause);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  database::db_testing::write_file(folder / "transcripts.json", "[1, 2");
  // The file could be read, only its content is broken; reading it again would give the same text,
  // so no pause follows.
  EXPECT_FALSE(read_segments(folder, env_.pause));
  EXPECT_EQ(pauses_, 0);
  fs::remove(folder / "transcripts.json");
  fs::create_directory(folder / "transcripts.json");
  auto healed = read_segments(folder, [&](std::chrono::milliseconds) {
    ++pauses_;
    fs::remove(folder / "transcripts.json");
    // ASSERT leaves only this lambda; if the write failed, the checks after the call would still
    // run.
    ASSERT_TRUE(audio::recording::transcripts_json::write(folder, testing::seq_range(1, 3)));
  });
  ASSERT_TRUE(healed) << healed.error();
  EXPECT_EQ(healed->size(), 3u);
  EXPECT_EQ(pauses_, 1);
}

TEST_F(ReadersTest, ClassifyAgainstRowsUsesTheMeetingsRowsOnly) {
  add_row("m1", "t", std::nullopt, "completed");
  add_row("m2", "t", std::nullopt, "completed");
  add_row_segment("m1", 4, 0.0, 10.0);
  add_row_segment("m2", 9, std::nullopt, std::nullopt);  // another meeting's untimed row changes nothing
  auto c = classify_against_rows(db(), "m1", {seg(4), seg(std::nullopt, 2, 8), seg(std::nullopt, 20, 30), seg(9)});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->stored_rows, 1u);
  std::vector<RecoverLine> verdicts;
  for (const auto& [v, s] : c->lines) verdicts.push_back(v);
  EXPECT_EQ(verdicts, (std::vector<RecoverLine>{RecoverLine::Present, RecoverLine::Present, RecoverLine::Missing,
                                                RecoverLine::Unproven}));
}

TEST(LiveSessionHolds, SettlingHoldsTheStoppingMeetingUntilItsDeadlineOnly) {
  using namespace audio::session;
  // All instants are offsets from this fixed point, so the deadline can be passed by argument
  // instead of by sleeping.
  const Instant t0 = Instant(std::chrono::hours(1));
  SessionOwner owner(false, t0);
  const std::string id = owner.cells().mint_meeting_id(1000);
  // A minted id alone holds nothing; the hold begins with the start request.
  EXPECT_FALSE(live_session_holds(owner, id, t0));  // Idle
  owner.submit(command::Start{StartRequest{.session_key = "k"}}, t0);
  EXPECT_TRUE(live_session_holds(owner, id, t0));
  // This question takes no id: the rebuild waits for a session whichever meeting it belongs to.
  EXPECT_TRUE(rebuild_must_wait(owner, t0));
  owner.submit(command::StartSucceeded{}, t0);
  owner.submit(command::Stop{}, t0);
  owner.submit(command::CaptureReleased{}, t0);
  owner.submit(command::StopFinished{}, t0);
  // The commands above must be given in this order to reach Settling; if they did not, the checks
  // below would say nothing about it.
  ASSERT_EQ(code_of(owner.state()), PhaseCode::Settling);
  EXPECT_TRUE(live_session_holds(owner, id, t0 + 1s));
  EXPECT_FALSE(live_session_holds(owner, "meeting-other", t0 + 1s));
  EXPECT_TRUE(rebuild_must_wait(owner, t0 + 1s));
  // No call changes the phase: the deadline alone ends the hold.
  EXPECT_FALSE(live_session_holds(owner, id, t0 + 1h));
  EXPECT_FALSE(rebuild_must_wait(owner, t0 + 1h));
}

TEST(EmitRescue, SendsTheCountsAsTexts) {
  std::vector<EventProperties> seen;
  auto before = exchange_event_sink([&](const std::string& name, const EventProperties& p) {
    EXPECT_EQ(name, "stop_save_transcript_rescue");
    seen.push_back(p);
  });
  // Store, disk and merged counts go in; the rescued count is derived as 12 - 10 = 2.
  emit_rescue(10, 12, 12, false);
  // Put back before the first ASSERT, since the sink refers to the local `seen`.
  exchange_event_sink(before);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("store_count"), "10");
  EXPECT_EQ(seen[0].at("disk_count"), "12");
  EXPECT_EQ(seen[0].at("merged_count"), "12");
  EXPECT_EQ(seen[0].at("rescued_count"), "2");
  EXPECT_EQ(seen[0].at("disk_read_failed"), "false");
  EXPECT_TRUE(seen[0].contains("source"));
}

}  // namespace
}  // namespace corvane::finalize
