/*
 * Runs the launch reconciliation against a database and meeting folders that each test prepares
 * through the fixture, then checks the returned report, the rows, the folders' files and the log.
 * A report is written as three counts in the order finalized, marked interrupted, skipped. The
 * rebuild that a launch would start is replaced by a counter, so no rebuild runs here. The last
 * test compares digests of the stored tables with a golden file, so the order of its writes is
 * part of what it checks.
 */
#include "finalize/reconcile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "database/transcripts_repository.h"
#include "finalize/tests/finalize_test_support.h"
#include "util/hash.h"
#include "util/testing/golden_file.h"

namespace corvane::finalize {
namespace {

using testing::FinalizeFixture;
using testing::seq_range;

class ReconcileTest : public FinalizeFixture {
 protected:
  // Runs one launch over the fixture's pool and root. No meeting counts as live by default, so a
  // test that needs a running recording passes its own predicate.
  ReconcileReport reconcile(LiveTest live = [](const std::string&) { return false; }) {
    ReconcileOptions options;
    options.live = std::move(live);
    options.env = env_;
    options.start_rebuild = [this](const database::Pool&, const std::filesystem::path& root) {
      ++rebuilds_started_;
      EXPECT_EQ(root, root_);
    };
    return reconcile_recording_rows_at_launch(pool_, root_, options);
  }
  int rebuilds_started_ = 0;
};

TEST_F(ReconcileTest, OnlyTheTwentyNewestRowsAreHandled) {
  for (int i = 0; i < 25; ++i) {
    // The creation second rises with the index, so m24 is the newest. With 20 rows handled, m05 to
    // m24 are finalised and m00 to m04 keep 'recording'.
    const std::string id = fmt::format("m{:02}", i);
    make_folder(id, R"({"status": "completed"})", seq_range(1, 2));
    add_row(id, "t", id, "recording", fmt::format("2025-01-01T00:00:{:02}+00:00", i));
  }
  auto report = reconcile();
  EXPECT_EQ(report, (ReconcileReport{20, 0, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE status = 'recording'"), 5);
  // The five oldest wait for a later launch.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE status = 'recording' AND created_at < "
                  "'2025-01-01T00:00:05+00:00'"),
            5);
  // One rebuild covers the whole launch; it is not started once per finalised meeting.
  EXPECT_EQ(rebuilds_started_, 1);
}

TEST_F(ReconcileTest, GoneFoldersAreMarkedInterruptedAndTheReportIsLogged) {
  make_folder("done", R"({"status": "completed", "meeting_name": "Plan"})", seq_range(1, 3));
  make_folder("bare");  // no metadata: finalised as interrupted
  // The title has the default dated form, which lets the folder's meeting_name "Plan" take its
  // place below.
  add_row("done", "Meeting 2025-03-04_09-07-00", "done", "recording", "2025-01-01T00:00:03+00:00");
  add_row("bare", "t", "bare", "recording", "2025-01-01T00:00:02+00:00");
  add_row("nofolder", "t", std::nullopt, "recording", "2025-01-01T00:00:01+00:00");
  // The capture must exist before the launch runs, because the report line is logged during that
  // call.
  testing::LogCapture logs;
  auto report = reconcile();
  // A folder without metadata still counts as finalized even though its row ends as 'interrupted'.
  // So "done" and "bare" make 2, and only "nofolder", which has no folder path at all, adds to
  // marked_interrupted.
  EXPECT_EQ(report, (ReconcileReport{2, 1, 0}));
  EXPECT_TRUE(database::db_testing::has_line(logs, util::LogLevel::Info,
                                   "[RECONCILE] launch kind=c ReconcileReport { finalized: 2, marked_interrupted: 1, "
                                   "skipped: 0 }"));
  EXPECT_EQ(column("status", "done"), "completed");
  EXPECT_EQ(column("title", "done"), "Plan");
  EXPECT_EQ(rows_of("done"), 3);
  EXPECT_EQ(column("status", "bare"), "interrupted");
  EXPECT_EQ(column("status", "nofolder"), "interrupted");
}

TEST_F(ReconcileTest, TheFolderOfAKilledRecordingSaysWhatItsRowSays) {
  const std::string killed_metadata =
      R"({"meeting_id": "killed", "meeting_name": "Standup", "status": "recording", "host_label": "Ana"})";
  // This folder still says 'recording', as a process that died mid-recording leaves it, so both
  // the row and the metadata have to move to 'interrupted'. The "done" folder is the counterpart
  // whose file needs no change.
  make_folder("killed", killed_metadata, seq_range(1, 3));
  const std::string done_metadata = R"({"status": "completed", "meeting_name": "Plan"})";
  make_folder("done", done_metadata, seq_range(1, 2));
  add_row("killed", "t", "killed", "recording", "2025-01-01T00:00:02+00:00");
  add_row("done", "t", "done", "recording", "2025-01-01T00:00:01+00:00");
  ASSERT_EQ(reconcile(), (ReconcileReport{2, 0, 0}));

  EXPECT_EQ(column("status", "killed"), "interrupted");
  // The rewritten file is parsed and checked by key, so spacing and key order do not matter here.
  // The untouched file further down is compared as text, which would show even a rewrite with
  // equal content.
  const auto killed = util::Json::parse(database::db_testing::read_file(root_ / "killed" / "metadata.json"));
  EXPECT_EQ(killed["status"], "interrupted");
  EXPECT_EQ(killed["meeting_name"], "Standup");
  EXPECT_EQ(killed["host_label"], "Ana") << "the other writers' keys stay";
  EXPECT_EQ(database::db_testing::read_file(root_ / "done" / "metadata.json"), done_metadata)
      << "a folder that already agrees is not rewritten";
}

TEST_F(ReconcileTest, RefusedFilesBrokenMetadataTombstonesAndTheLiveRecording) {
  database::db_testing::write_file(root_ / "afile", "x");
  make_folder("broken", "{not json");
  // A deleted_at key that holds null is still enough for the meeting to be skipped.
  make_folder("kept", R"({"deleted_at": null})");
  make_folder("live", R"({"status": "recording"})");
  add_row("file", "t", "afile", "recording");
  add_row("escape", "t", "../outside", "recording");
  add_row("broken", "t", "broken", "recording");
  add_row("kept", "t", "kept", "recording");
  add_row("live", "t", "live", "recording");
  add_row("live-nofolder", "t", std::nullopt, "recording");
  testing::LogCapture logs;
  // The predicate matches by prefix, so it also covers "live-nofolder". Without it that row would
  // be marked interrupted like any other row that has no folder.
  auto report = reconcile([](const std::string& id) { return id.starts_with("live"); });
  // The 2 are "file" (the path is not a directory) and "escape" (the path leaves the root). The 4
  // are "broken", "kept" and the two live rows, and all of those keep 'recording' so that a later
  // launch can look at them again.
  EXPECT_EQ(report, (ReconcileReport{0, 2, 4}));
  EXPECT_EQ(column("status", "file"), "interrupted");
  EXPECT_EQ(column("status", "escape"), "interrupted");
  EXPECT_EQ(database::db_testing::count_starting(logs, util::LogLevel::Warn, "[RECONCILE] meeting=escape folder_path refused"), 1);
  for (const char* id : {"broken", "kept", "live", "live-nofolder"}) EXPECT_EQ(column("status", id), "recording") << id;
  EXPECT_EQ(database::db_testing::count_starting(logs, util::LogLevel::Warn, "[RECONCILE] skipped after a failure: parse "), 1);
}

TEST_F(ReconcileTest, AbsoluteFolderPathsAreReadWhereTheyPoint) {
  auto elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  database::db_testing::write_file(elsewhere / "metadata.json", R"({"status": "error"})");
  // An absolute folder_path is used as it stands and not refused like the relative "../outside".
  // The status 'error' is taken over from the metadata, and the row still counts as finalized.
  add_row("abs", "t", elsewhere.string(), "recording");
  EXPECT_EQ(reconcile(), (ReconcileReport{1, 0, 0}));
  EXPECT_EQ(column("status", "abs"), "error");
}

TEST_F(ReconcileTest, CoreFinalizeOffChangesNothing) {
  make_folder("m", R"({"status": "completed"})", seq_range(1, 2));
  add_row("m", "t", "m", "recording");
  // The same row is renamed in the next test when the flag is not set, so its unchanged title
  // shows that the switch also stops the title pass.
  add_row("old", "Meeting 04_03_25_00_05_00", std::nullopt, "interrupted");
  ::setenv("CORVANE_FLAG_CORE_FINALIZE", "false", 1);
  // The variable belongs to the whole process, so it is removed right after the call; left set, it
  // would switch reconciliation off for later tests in the same run.
  auto report = reconcile();
  ::unsetenv("CORVANE_FLAG_CORE_FINALIZE");
  EXPECT_EQ(report, ReconcileReport{});
  EXPECT_EQ(column("status", "m"), "recording");
  EXPECT_EQ(column("title", "old"), "Meeting 04_03_25_00_05_00");
  EXPECT_EQ(rebuilds_started_, 0);
}

TEST_F(ReconcileTest, InterruptedDefaultTitlesBecomeReadable) {
  // Both default forms are covered: 00_05_00 becomes 12:05 AM and 13-30-00 becomes 1:30 PM. Row
  // "c" has a title someone chose and row "d" is completed, so neither may change.
  add_row("a", "Meeting 04_03_25_00_05_00", std::nullopt, "interrupted");
  add_row("b", "Meeting 2025-03-04_13-30-00", std::nullopt, "interrupted");
  add_row("c", "Weekly sync", std::nullopt, "interrupted");
  add_row("d", "Meeting 2025-03-04_13-30-00", std::nullopt, "completed");
  reconcile();
  EXPECT_EQ(column("title", "a"), "New Meeting \u00b7 12:05 AM");
  EXPECT_EQ(column("title", "b"), "New Meeting \u00b7 1:30 PM");
  EXPECT_EQ(column("title", "c"), "Weekly sync");
  EXPECT_EQ(column("title", "d"), "Meeting 2025-03-04_13-30-00");
}

// The stored form of a launch's finalisation, kept byte for byte: three meetings of 2,500 segments (more rows
// than one statement takes), 1,000 (exactly one statement) and 700, with words, speakers, empty and non-ASCII
// texts, finalised at launch; the short one then saved anew with speakers carried over, and rows that keep
// their ids (an empty word list among them) put into a fourth meeting; then every column of `transcripts` (the
// random row ids only checked for their form) and every row of the search index's shadow tables. The golden file holds a SHA-256 per table; remade
// with CORVANE_UPDATE_GOLDEN set.
TEST_F(ReconcileTest, TheStoredRowsAndTheSearchIndexKeepTheirBytes) {
  const std::filesystem::path golden_path =
      std::filesystem::path(CORVANE_SOURCE_DIR) / "src/finalize/tests/golden/reconcile_store.txt";
  const std::pair<const char*, int> meetings[] = {{"long", 2500}, {"full", 1000}, {"short", 700}};
  int m = 0;
  std::map<std::string, std::vector<TranscriptSegment>> written;
  for (const auto& [id, n] : meetings) {
    std::vector<TranscriptSegment> lines;
    for (int i = 0; i < n; ++i) {
      auto s = testing::seg(static_cast<std::uint64_t>(i + 1), i * 2.5, i * 2.5 + 2.0);
      // The differing divisors mix the optional fields, so segments occur with and without each of
      // them. Index 0 has empty text, speaker "system", a duration and words; index 3 has only the
      // speaker "mic".
      s.text = i % 97 == 0   ? std::string()
               : i % 13 == 0 ? fmt::format("Grüße {} — über die Straße, naïve café", i)
                             : fmt::format("segment {} of the {} planning meeting with the budget", i, id);
      if (i % 3 == 0) s.speaker = i % 2 ? "mic" : "system";
      if (i % 5 == 0) s.duration = 2.0;
      if (i % 4 == 0) {
        s.words = std::vector<database::WordTiming>{{"segment", i * 2.5, i * 2.5 + 0.4, 0.75f},
                                                    {"budget", i * 2.5 + 0.5, i * 2.5 + 1.0, std::nullopt}};
      }
      lines.push_back(std::move(s));
    }
    make_folder(id, R"({"status": "completed", "meeting_name": "Plan"})", lines);
    add_row(id, "t", id, "recording", fmt::format("2025-01-01T00:00:{:02}+00:00", m++));
    written[id] = std::move(lines);
  }
  EXPECT_EQ(reconcile(), (ReconcileReport{3, 0, 0}));
  // Only even rowids get speakers, and only every fourth an assigned one: rowid 4 gets detected 2
  // and assigned 7, rowid 6 gets detected 1 and no assigned speaker. The save that follows
  // therefore meets rows with both, one or neither.
  exec("UPDATE transcripts SET detected_meeting_speaker_id = rowid % 3 + 1, assigned_meeting_speaker_id = "
       "CASE WHEN rowid % 4 = 0 THEN 7 END WHERE meeting_id = 'short' AND rowid % 2 = 0");
  auto saved = database::TranscriptsRepository::save_transcript(db(), "short", "Plan", written["short"], "short");
  ASSERT_TRUE(saved) << saved.error();
  add_row("kept", "t", std::nullopt, "completed");
  std::vector<TranscriptSegment> kept = written["full"];
  // The last segment is repeated 200 times to reach 1,200 rows, so sequence ids repeat within this
  // meeting. The loop below gives each copy its own id.
  kept.resize(1200, kept.back());
  std::vector<const TranscriptSegment*> kept_rows;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    kept[i].id = fmt::format("kept-{}", i);
    // An empty list is a present value, unlike a missing one, and the two must stay
    // distinguishable in the words column.
    if (i % 7 == 0) kept[i].words = std::vector<database::WordTiming>{};
    // These pointers stay valid only because the vector is not resized after this point.
    kept_rows.push_back(&kept[i]);
  }
  auto inserted = database::TranscriptsRepository::insert_segment_rows(
      db(), "kept", kept_rows, database::TranscriptsRepository::RowForm::Kept);
  ASSERT_TRUE(inserted) << inserted.error();
  // 2,500 + 1,000 + 700 + 1,200 = 5,400: saving "short" again must replace its 700 rows, not add
  // to them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts"), 5400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE meeting_id <> 'kept' AND id NOT GLOB "
                  "'transcript-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-*'"),
            0);

  // In SQL, joining NULL with || makes the whole row NULL, so nullable columns go through quote(),
  // which also separates NULL from an empty string. Random ids are blanked, blobs become hex, and
  // each query has a fixed order; otherwise the digests would differ between runs.
  const std::pair<const char*, const char*> tables[] = {
      {"transcripts",
       "SELECT rowid || '|' || meeting_id || '|' || CASE WHEN meeting_id = 'kept' THEN id ELSE '' END || '|' || "
       "quote(transcript) || '|' || quote(timestamp) || '|' || "
       "quote(summary) || '|' || quote(action_items) || '|' || quote(key_points) || '|' || "
       "quote(audio_start_time) || '|' || quote(audio_end_time) || '|' || quote(duration) || '|' || "
       "quote(speaker) || '|' || quote(detected_meeting_speaker_id) || '|' || "
       "quote(assigned_meeting_speaker_id) || '|' || quote(words) || '|' || quote(sequence_id) "
       "FROM transcripts ORDER BY rowid"},
      {"transcripts_fts_data", "SELECT id || '|' || hex(block) FROM transcripts_fts_data ORDER BY id"},
      {"transcripts_fts_idx",
       "SELECT segid || '|' || hex(term) || '|' || pgno FROM transcripts_fts_idx ORDER BY segid, term"},
      {"transcripts_fts_docsize", "SELECT id || '|' || hex(sz) FROM transcripts_fts_docsize ORDER BY id"},
      {"transcripts_fts_config", "SELECT k || '|' || quote(v) FROM transcripts_fts_config ORDER BY k"},
  };
  std::ostringstream actual;
  for (const auto& [table, sql] : tables) {
    auto rows = db().query<std::string>(sql, {}, [](database::Statement& st) { return st.get_text(0); });
    ASSERT_TRUE(rows) << rows.error().text();
    std::string all;
    for (const auto& row : *rows) all += row + "\n";
    // The row count beside the digest tells a lost or extra row from changed content.
    actual << table << ' ' << rows->size() << ' ' << util::sha256_hex(all) << '\n';
  }
  util::testing::expect_matches_golden(golden_path, actual.str());
}

}  // namespace
}  // namespace corvane::finalize
