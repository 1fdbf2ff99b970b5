/*
 * Runs the finalisation entry points against a migrated SQLite database and meeting folders on
 * disk, then checks the returned outcome and the rows left behind. Most tests build a folder, seed
 * rows where an earlier state matters, call `run` with one of the four sources and read the tables
 * back. The fixture's environment replaces the outside world: `deleted_` decides which ids count
 * as deleted, and `pauses_` counts retry pauses without sleeping. The last two tests go past
 * `run`, to the live-recording guard and to a stop that competes with a save for the write lock.
 */
#include "finalize/finalize.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <future>
#include <thread>

#include "finalize/analytics_events.h"
#include "database/transcripts_repository.h"
#include "finalize/tests/finalize_test_support.h"

namespace corvane::finalize {
namespace {

using testing::FinalizeFixture;
using testing::seg;
using testing::seq_range;
namespace fs = std::filesystem;

class FinalizeTest : public FinalizeFixture {
 protected:
  // Every call goes through the fixture's `env_`, so ids put into `deleted_` and the counted pause
  // take effect here. The source is taken by value, which lets the loops below pass the same one
  // again.
  util::Result<FinalizeOutcome> run(FinalizeSource source, const std::string& id,
                                    const std::optional<MeetingFolder>& folder) {
    return finalize_meeting_from_folder(std::move(source), pool_, id, folder, env_);
  }
};

// Covers both ways a meeting can be marked as deleted: by its id in the environment, and by a
// `deleted_at` key in the folder's metadata. Each has its own skip reason.
TEST_F(FinalizeTest, DeletedMarkAndTombstoneStopEverySourceBeforeAnyWrite) {
  auto folder = make_folder("m", R"({"meeting_name": "Plan"})", seq_range(1, 3));
  const std::vector<FinalizeSource> sources = {source::Core{"completed"}, source::Relaunch{},
                                               source::WebviewSave{"T", seq_range(1, 2), true},
                                               source::Recover{seq_range(1, 2)}};
  // The folder of m1 carries no `deleted_at`, so the skip can only come from this mark. It is
  // looked up by id and therefore holds without a folder too.
  deleted_.insert("m1");
  for (const auto& s : sources) {
    for (const auto& f : {std::optional<MeetingFolder>(folder), std::optional<MeetingFolder>()}) {
      auto r = run(s, "m1", f);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, FinalizeOutcome(outcome::Skipped{"recently_deleted"}));
    }
  }
  // The key counts by its presence: a null `deleted_at` is already a tombstone. The id m2 is not
  // in `deleted_`, which keeps the two reasons apart.
  auto kept = make_folder("k", R"({"meeting_name": "Plan", "deleted_at": null})", seq_range(1, 3));
  for (const auto& s : sources) {
    auto r = run(s, "m2", kept);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, FinalizeOutcome(outcome::Skipped{"tombstoned"}));
  }
  // Twelve calls have run by now, eight for m1 and four for m2, and none may leave even an empty
  // meeting row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts"), 0);
  // With neither mark set, Core still needs a folder to read from and skips without one.
  EXPECT_EQ(*run(source::Core{"completed"}, "m3", std::nullopt), FinalizeOutcome(outcome::Skipped{"no_folder"}));
}

TEST_F(FinalizeTest, CoreTitlesOnlyReplaceAutomaticOrPlaceholderTitles) {
  auto named = make_folder("a", R"({"meeting_name": "Team review"})", seq_range(1, 2));
  auto unnamed = make_folder("b", R"({"status": "recording"})", seq_range(1, 2));
  // The stored title has the automatic form, so the name from the metadata may replace it; the
  // typed title in the next row must survive the same call.
  add_row("auto", "Meeting 2025-03-04_09-07-00", std::nullopt, "recording");
  add_row("typed", "Weekly sync", std::nullopt, "recording");
  // The stored path differs from "b", the stored form of the folder passed later, so the check
  // below can tell a kept path from an overwritten one.
  add_row("blank", "  ", "stored/place", "recording");
  ASSERT_TRUE(run(source::Core{"completed"}, "auto", named));
  ASSERT_TRUE(run(source::Core{"completed"}, "typed", named));
  ASSERT_TRUE(run(source::Core{"interrupted"}, "blank", unnamed));
  // No row exists for this id, so the finalisation creates it, and without a name in the metadata
  // the title is the placeholder.
  ASSERT_TRUE(run(source::Core{"completed"}, "new", unnamed));
  EXPECT_EQ(column("title", "auto"), "Team review");
  EXPECT_EQ(column("title", "typed"), "Weekly sync");
  EXPECT_EQ(column("title", "blank"), "  ");  // a placeholder never replaces a stored title
  EXPECT_TRUE(column("title", "new")->starts_with("[Recording] "));
  // The stored folder stays; a NULL one is filled.
  EXPECT_EQ(column("folder_path", "blank"), "stored/place");
  EXPECT_EQ(column("folder_path", "auto"), "a");
  EXPECT_EQ(column("status", "blank"), "interrupted");
  // An automatic metadata name becomes its display form.
  auto automatic = make_folder("c", R"({"meeting_name": "Meeting 2025-03-04_09-07-00"})");
  // 09-07-00 in the name becomes 9:07 AM, so a new row does not start out with the raw automatic
  // name.
  ASSERT_TRUE(run(source::Core{"completed"}, "auto2", automatic));
  EXPECT_EQ(column("title", "auto2"), "New Meeting \u00b7 9:07 AM");
}

TEST_F(FinalizeTest, CoreTwiceAddsNothingAndRelaunchOverwritesTheStatus) {
  auto folder = make_folder("m", R"({"meeting_name": "Plan"})", seq_range(1, 5));
  auto first = run(source::Core{"completed"}, "m1", folder);
  ASSERT_TRUE(first) << first.error();
  // The number is what this call inserted, not what is stored: 5 the first time, then 0 twice
  // while the table keeps its 5 rows.
  EXPECT_EQ(*first, FinalizeOutcome(outcome::Finalized{"m1", 5}));
  EXPECT_EQ(*run(source::Core{"completed"}, "m1", folder), FinalizeOutcome(outcome::Finalized{"m1", 0}));
  EXPECT_EQ(*run(source::Relaunch{}, "m1", folder), FinalizeOutcome(outcome::Finalized{"m1", 0}));
  EXPECT_EQ(rows_of("m1"), 5);
  // Relaunch writes its status even over a 'completed' that Core stored before.
  EXPECT_EQ(column("status", "m1"), "interrupted");
}

// An unreadable transcript file still writes the row, but never as a 'completed' meeting without its rows: it
// stays 'interrupted' for the next launch to read again.
TEST_F(FinalizeTest, UnreadableFolderFilesStillWriteTheRowLeftInterrupted) {
  auto folder = make_folder("m", "{broken");
  // Both files are now broken, but only this one holds the status back; folder "n" below separates
  // the two.
  database::db_testing::write_file(folder.path / "transcripts.json", "{broken");
  testing::LogCapture logs;
  auto r = run(source::Core{"completed"}, "m1", folder);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, FinalizeOutcome(outcome::Finalized{"m1", 0}));
  EXPECT_EQ(column("status", "m1"), "interrupted");
  EXPECT_TRUE(column("title", "m1")->starts_with("[Recording] "));
  // Each warning must appear exactly once: one for the failed read, one for the status that
  // differs from the requested 'completed'.
  EXPECT_EQ(database::db_testing::count_starting(logs, util::LogLevel::Warn, "[FINALIZE] transcripts_read_failed meeting=m1"), 1);
  EXPECT_EQ(database::db_testing::count_starting(logs, util::LogLevel::Warn, "[FINALIZE] meeting=m1 kept 'interrupted'"), 1);
  // Unreadable metadata alone does not hold the status back.
  auto no_metadata = make_folder("n", "{broken", seq_range(1, 2));
  ASSERT_TRUE(run(source::Core{"completed"}, "m3", no_metadata));
  EXPECT_EQ(column("status", "m3"), "completed");
  EXPECT_EQ(rows_of("m3"), 2);
  // A folder without transcripts.json gives no rows and no warning.
  auto empty = make_folder("e");
  // A missing transcript file reads as an empty list, not as a failure, which is why the status
  // here may be 'completed' with 0 rows.
  EXPECT_EQ(*run(source::Core{"completed"}, "m2", empty), FinalizeOutcome(outcome::Finalized{"m2", 0}));
  EXPECT_EQ(column("status", "m2"), "completed");
}

// A long meeting with word timings: its transcript file is far above the settings files' 16 MiB and every one
// of its rows reaches the database.
TEST_F(FinalizeTest, ALongMeetingsTranscriptIsFinalisedWithEveryRow) {
  // 16 MiB over 9000 segments is about 1864 bytes each; the 14 word timings per segment are what
  // carries the file past that.
  constexpr std::uint64_t SEGMENTS = 9000;
  std::vector<TranscriptSegment> segments;
  segments.reserve(SEGMENTS);
  for (std::uint64_t i = 1; i <= SEGMENTS; ++i) {
    auto s = seg(i, double(i) * 2.0, double(i) * 2.0 + 1.9, "a sentence of the meeting that runs on for a while");
    std::vector<database::WordTiming> words;
    for (int w = 0; w < 14; ++w) {
      // Words start 0.13 s apart and last 0.1 s, so the last ends 1.79 s into the segment, inside
      // its 1.9 s.
      words.push_back({"word" + std::to_string(w), double(i) * 2.0 + w * 0.13, double(i) * 2.0 + w * 0.13 + 0.1,
                       0.875f});
    }
    s.words = std::move(words);
    segments.push_back(std::move(s));
  }
  auto folder = make_folder("long", R"({"meeting_name": "All hands"})", segments);
  // Guards the test itself: with a smaller file, the checks below would pass without showing
  // anything about the size limit.
  ASSERT_GT(fs::file_size(folder.path / "transcripts.json"), std::uintmax_t{16} << 20);
  auto r = run(source::Core{"completed"}, "m1", folder);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, FinalizeOutcome(outcome::Finalized{"m1", static_cast<std::int64_t>(SEGMENTS)}));
  EXPECT_EQ(rows_of("m1"), static_cast<std::int64_t>(SEGMENTS));
  EXPECT_EQ(column("status", "m1"), "completed");
  EXPECT_EQ(column("title", "m1"), "All hands");
}

TEST_F(FinalizeTest, RelaunchInsertsOnlyLinesTheStoredRowsProvablyLack) {
  // Stored: 0-10 s; the folder has a line inside it, one outside, and one without times.
  add_row("m1", "t", "m", "interrupted");
  add_row_segment("m1", std::nullopt, 0.0, 10.0);
  // The stored row has no sequence id, so times alone decide. 2-8 lies wholly inside 0-10 and
  // counts as present, 20-30 overlaps nothing and is inserted, and the line without times cannot
  // be proven missing and is left out.
  auto folder = make_folder("m", "{}", std::vector<TranscriptSegment>{seg(1, 2, 8), seg(2, 20, 30), seg(3)});
  auto r = run(source::Relaunch{}, "m1", folder);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, FinalizeOutcome(outcome::Finalized{"m1", 1}));
  EXPECT_EQ(rows_of("m1"), 2);
}

TEST_F(FinalizeTest, WebviewSaveRescuesDiskOnlySegmentsAndReportsTheCounts) {
  std::vector<EventProperties> events;
  // The sink is process-wide and this lambda refers to the local `events`, so the previous sink is
  // put back right after the call, before an ASSERT can leave the test.
  auto before = exchange_event_sink([&](const std::string&, const EventProperties& p) { events.push_back(p); });
  auto folder = make_folder("m", "{}", seq_range(1, 12));
  auto r = run(source::WebviewSave{"Title", seq_range(1, 10), true}, "m1", folder);
  exchange_event_sink(before);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, FinalizeOutcome(outcome::Saved{"m1"}));
  EXPECT_EQ(rows_of("m1"), 12);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("store_count"), "10");
  EXPECT_EQ(events[0].at("disk_count"), "12");
  EXPECT_EQ(events[0].at("merged_count"), "12");
  EXPECT_EQ(events[0].at("rescued_count"), "2");
  EXPECT_EQ(events[0].at("disk_read_failed"), "false");
  // The status column is not the save's business; a later save without a folder keeps the stored one.
  EXPECT_EQ(column("folder_path", "m1"), "m");
  // Without a folder there is nothing to merge, so the given list replaces the stored rows: 12
  // shrink to 3.
  ASSERT_TRUE(run(source::WebviewSave{"Title", seq_range(1, 3), false}, "m1", std::nullopt));
  EXPECT_EQ(rows_of("m1"), 3);
  EXPECT_EQ(column("folder_path", "m1"), "m");
  // An empty list keeps the stored rows.
  ASSERT_TRUE(run(source::WebviewSave{"Title", {}, false}, "m1", std::nullopt));
  EXPECT_EQ(rows_of("m1"), 3);
}

TEST_F(FinalizeTest, WebviewSaveAfterADiskReadErrorNeverDropsTheFoldersRows) {
  auto folder = make_folder("m");
  // A directory in the file's place fails the first read and the retry alike, unlike a missing
  // file, which would read as empty.
  fs::create_directory(folder.path / "transcripts.json");  // exists but cannot be read
  add_row("m1", "t", "m", "completed");
  for (int i = 1; i <= 5; ++i) add_row_segment("m1", i, i, i + 1);
  auto r = run(source::WebviewSave{"Title", seq_range(4, 7), true}, "m1", folder);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, FinalizeOutcome(outcome::Finalized{"m1", 2}));
  EXPECT_EQ(rows_of("m1"), 7);
  // One pause means one retry of the failed read before the save fell back to adding lines.
  EXPECT_EQ(pauses_, 1);
  // Without sequenced rows the interface's copy replaces everything.
  add_row("m2", "t", "m", "completed");
  // This row has no sequence id to compare with. The result is 3 rows and not 4, so the old row is
  // gone.
  add_row_segment("m2", std::nullopt, 0, 1);
  auto replaced = run(source::WebviewSave{"Title", seq_range(1, 3), true}, "m2", folder);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(*replaced, FinalizeOutcome(outcome::Saved{"m2"}));
  EXPECT_EQ(rows_of("m2"), 3);
}

TEST_F(FinalizeTest, WebviewSaveWithABlankIdMintsOne) {
  // Two spaces count as blank, so they do not become the id of a meeting.
  auto r = run(source::WebviewSave{"Title", seq_range(1, 1), false}, "  ", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  const auto& saved = std::get<outcome::Saved>(*r);
  EXPECT_TRUE(saved.meeting_id.starts_with("meeting-"));
  // The prefix has 8 characters and the minted part 36.
  EXPECT_EQ(saved.meeting_id.size(), 8u + 36u);
  EXPECT_EQ(rows_of(saved.meeting_id), 1);
}

TEST_F(FinalizeTest, RecoverInsertsOnlyProvablyMissingLines) {
  add_row("m1", "t", std::nullopt, "completed");
  add_row_segment("m1", 1, 0.0, 10.0);
  // Measured against the stored 0-10, 5-15 is covered for 5 of its 10 s, exactly half, and counts
  // as present. 8-20 is covered for only 2 of 12 s and is inserted. The last line is present
  // through its sequence id 1, although it has no times.
  auto r = run(source::Recover{{seg(std::nullopt, 5, 15), seg(std::nullopt, 8, 20), seg(1)}}, "m1", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // The first number counts inserted lines, the second those left out as unproven.
  EXPECT_EQ(*r, FinalizeOutcome(outcome::Recovered{"m1", 1, 0}));
  EXPECT_EQ(rows_of("m1"), 2);
  // A stored row without an end: an uncovered line is unproven, not inserted.
  add_row("m2", "t", std::nullopt, "completed");
  add_row_segment("m2", std::nullopt, 0.0, std::nullopt);
  EXPECT_EQ(*run(source::Recover{{seg(std::nullopt, 30, 40)}}, "m2", std::nullopt),
            FinalizeOutcome(outcome::Recovered{"m2", 0, 1}));
  EXPECT_EQ(rows_of("m2"), 1);
}

TEST_F(FinalizeTest, AFailedInsertRollsTheWholeFinalisationBack) {
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the empty
  // tables checked below depend on the finalisation rolling back itself.
  exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON transcripts WHEN NEW.transcript = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  auto segments = seq_range(1, 3);
  segments[2].text = "boom";
  auto folder = make_folder("m", R"({"meeting_name": "Plan"})", segments);
  auto r = run(source::Core{"completed"}, "m1", folder);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("boom refused"), std::string::npos) << r.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts"), 0);
  // The same for the full replacement: the stored rows survive.
  add_row("m2", "Old", std::nullopt, "completed");
  add_row_segment("m2", 1, 0, 1);
  // A replacement also changes the title and removes old rows; both must be undone when a new line
  // fails.
  ASSERT_FALSE(run(source::WebviewSave{"New", segments, false}, "m2", std::nullopt));
  EXPECT_EQ(rows_of("m2"), 1);
  EXPECT_EQ(column("title", "m2"), "Old");
}

TEST_F(FinalizeTest, FinalizeUnlessLiveLeavesTheRunningRecordingAlone) {
  auto folder = make_folder("m", R"({"status": "recording"})", seq_range(1, 2));
  auto live = [](const std::string& id) { return id == "live"; };
  // The same folder is finalised under another id below, so only the live test can cause this
  // skip.
  EXPECT_EQ(*finalize_unless_live(pool_, "live", folder, "interrupted", live, env_),
            ReconcileStep(step::Skipped{"live_session"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
  EXPECT_EQ(*finalize_unless_live(pool_, "other", folder, "interrupted", live, env_), ReconcileStep(step::Finalized{}));
  deleted_.insert("gone");
  // The skip reason of the finalisation is passed on unchanged as the reason of the step.
  EXPECT_EQ(*finalize_unless_live(pool_, "gone", folder, "interrupted", live, env_),
            ReconcileStep(step::Skipped{"recently_deleted"}));
}

// The interface's transcript save and the stop's finalisation write the same rows: the save of ids 1-3 holds the
// write lock when the finalisation of a folder with ids 1-5 starts; the finalisation waits for the commit, adds
// only the two ids the rows lack and marks the meeting, with no lock error.
TEST_F(FinalizeTest, FinalisationWaitsForATranscriptSaveHoldingTheWriteLock) {
  auto folder = make_folder("m", R"({"meeting_name": "Plan"})", seq_range(1, 5));
  // The save's connection holds its transaction open for 200 ms after writing id 3.
  struct Hold {
    // A promise can be fulfilled only once; the trigger fires for id 3 alone, which the save
    // inserts once.
    std::promise<void> holding;
  } hold;
  database::Connection& saver = db();
  // SQL functions belong to the connection they are registered on, so only the saver knows
  // `cz_hold`.
  ASSERT_EQ(sqlite3_create_function(
                saver.raw(), "cz_hold", 0, SQLITE_UTF8, &hold,
                [](sqlite3_context* ctx, int, sqlite3_value**) {
                  static_cast<Hold*>(sqlite3_user_data(ctx))->holding.set_value();
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                  sqlite3_result_null(ctx);
                },
                nullptr, nullptr),
            SQLITE_OK);
  // A TEMP trigger is likewise private to its connection. An ordinary one would also fire for the
  // finalisation's inserts, on a connection without `cz_hold`.
  exec("CREATE TEMP TRIGGER hold_save AFTER INSERT ON main.transcripts WHEN NEW.sequence_id = 3 "
       "BEGIN SELECT cz_hold(); END");
  auto held = hold.holding.get_future();
  // `launch::async` forces a thread of its own; a deferred task would not start before `get`, and
  // the wait below would never end.
  auto saving = std::async(std::launch::async, [&] {
    return database::TranscriptsRepository::save_transcript(saver, "m1", "Plan", seq_range(1, 3), std::string("m"));
  });
  // Returns once id 3 is written and the transaction is still open, so the finalisation really
  // meets a held lock.
  held.wait();
  auto finalized = finalize_at_stop(pool_, "m1", folder, "completed", env_);
  auto saved = saving.get();
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(finalized) << finalized.error();
  EXPECT_EQ(*finalized, FinalizeOutcome(outcome::Finalized{"m1", 2}));
  EXPECT_EQ(rows_of("m1"), 5);
  // Together with the 5 rows above, 5 distinct ids show that no line was stored twice.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT sequence_id) FROM transcripts WHERE meeting_id = ?", {std::string("m1")}), 5);
  EXPECT_EQ(column("status", "m1"), "completed");
}

}  // namespace
}  // namespace corvane::finalize
