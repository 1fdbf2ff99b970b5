// The import's folder files, its folder guard and the undoing of a committed import, on a real migrated database
// and real folders under a recordings root.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/session/cells.h"
#include "config/batch_abort_flags.h"
#include "database/database_manager.h"
#include "import/import_folder.h"
#include "import/tests/import_test_support.h"
#include "util/json.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::import {
namespace {

namespace fs = std::filesystem;
using database::Value;
using util::testing::LogCapture;
using util::testing::read_file;
using util::testing::TempDir;

// The id and timestamp are fixed, so a list with two of these would repeat the id. The end is one
// second after the start, in step with the duration of 1.0.
database::TranscriptSegment segment(std::string text, double start) {
  database::TranscriptSegment s;
  s.id = "transcript-1";
  s.text = std::move(text);
  s.timestamp = "2025-01-01T10:00:00Z";
  s.audio_start_time = start;
  s.audio_end_time = start + 1.0;
  s.duration = 1.0;
  return s;
}

TEST(ImportArtifacts, MetadataHasSortedKeysAndOneCompletionTime) {
  TempDir tmp("cz-import-folder");
  const auto folder = tmp.path() / "Talk_2025-01-01_10-00";
  fs::create_directories(folder);
  write_import_artifacts(folder, "meeting-1", "Talk", "audio.mp4", 12.5, "import", {segment("Hello", 0.0)});

  const std::string text = read_file(folder / "metadata.json");
  // The raw text is checked as well as the parsed object, because parsing loses the indentation
  // and line breaks.
  EXPECT_TRUE(text.starts_with("{\n  \"audio_file\": \"audio.mp4\",\n")) << text;
  auto metadata = util::parse_strict(text);
  ASSERT_TRUE(metadata) << metadata.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : metadata->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_file", "completed_at", "created_at", "duration_seconds",
                                            "meeting_id", "meeting_name", "source", "status", "transcript_file",
                                            "version"}));
  // Both times must be the same string, which two separate clock readings could not promise. The
  // suffix checked next pins them to UTC with a numeric offset.
  EXPECT_EQ((*metadata)["created_at"], (*metadata)["completed_at"]);
  EXPECT_TRUE((*metadata)["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ((*metadata)["duration_seconds"], 12.5);
  EXPECT_EQ((*metadata)["meeting_id"], "meeting-1");
  EXPECT_EQ((*metadata)["meeting_name"], "Talk");
  EXPECT_EQ((*metadata)["source"], "import");
  EXPECT_EQ((*metadata)["status"], "completed");
  EXPECT_EQ((*metadata)["transcript_file"], "transcripts.json");
  EXPECT_EQ((*metadata)["version"], "1.0");
  EXPECT_TRUE(read_file(folder / "transcripts.txt").starts_with("Transcript: Talk\n"));
  EXPECT_NE(read_file(folder / "transcripts.json").find("\"Hello\""), std::string::npos);
}

TEST(ImportArtifacts, AFileThatCannotBeWrittenDoesNotStopTheOthers) {
  TempDir tmp("cz-import-folder");
  const auto folder = tmp.path() / "Talk_2025-01-01_10-00";
  fs::create_directories(folder / "transcripts.json");  // a folder where the file should go
  LogCapture logs;
  // JSON has no NaN, so a duration that is not a number has to end up as null and leave the
  // metadata parseable.
  write_import_artifacts(folder, "meeting-1", "Talk", "audio.wav", std::nan(""), "import", {segment("Hello", 0.0)});
  EXPECT_EQ(logs.count_containing("Failed to write transcripts.json: "), 1u);
  EXPECT_TRUE(fs::is_regular_file(folder / "transcripts.txt"));
  auto metadata = util::parse_strict(read_file(folder / "metadata.json"));
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_TRUE((*metadata)["duration_seconds"].is_null());
}

// Gives each test a migrated database, one recording folder with an audio file under the root, and
// a summary canceller that records the ids it gets. Tests add the rows they need with
// add_meeting() and describe the import to undo with committed().
class ImportFolderTest : public testing::BatchRunTest {
 protected:
  void SetUp() override {
    testing::BatchRunTest::SetUp();
    auto manager = database::DatabaseManager::open((tmp_.path() / "corvane_meetings.sqlite").string(),
                                                   (tmp_.path() / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    // The manager is local to SetUp; the pool kept here is what the tests use afterwards.
    pool_ = manager->pool();
    root_ = tmp_.path() / "corvane-recordings";
    folder_ = root_ / "Talk_2025-01-01_10-00";
    fs::create_directories(folder_);
    util::testing::write_file(folder_ / "audio.wav", "RIFF");
    // The canceller is installed outside the fixture and captures this, so TearDown must replace
    // it with an empty one before the fixture is destroyed.
    install_import_summary_canceller([this](const std::string& id) {
      cancelled_summaries_.push_back(id);
      return true;
    });
  }
  void TearDown() override {
    install_import_summary_canceller({});
    testing::BatchRunTest::TearDown();
  }

  // A failed ASSERT_TRUE returns from this helper only. The test is marked as failed but its body
  // goes on.
  void exec(std::string_view sql, std::initializer_list<Value> params = {}) {
    auto done = pool_.execute(sql, params);
    ASSERT_TRUE(done) << done.error().text() << " in " << sql;
  }
  void add_meeting(const std::string& id) {
    // folder_path holds the folder's name without the root. The transcript id is built from the
    // meeting id, so meeting-1 gets t-meeting-1 and a second meeting does not collide with it.
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, 'Talk', ?, ?, ?)",
         {id, "2025-01-01T10:00:00Z", "2025-01-01T10:00:00Z", folder_.filename().string()});
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES (?, ?, 'Hello', ?)",
         {"t-" + id, id, "2025-01-01T10:00:00Z"});
  }
  // The table name is formatted into the text because SQLite cannot bind an identifier as a
  // parameter. A failed query gives -1, which no real count equals.
  std::int64_t count(std::string_view table) {
    auto conn = pool_.acquire();
    EXPECT_TRUE(conn);
    auto rows = conn->get().query<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table), {},
                                                [](database::Statement& s) { return s.get_int64(0); });
    EXPECT_TRUE(rows);
    return rows ? rows->front() : -1;
  }
  // Takes folder_ as it is at the time of the call, so a test that points folder_ elsewhere must
  // call this again. The result keeps a pointer to cells_ and must not outlive the fixture.
  CommittedImport committed(const std::string& id) {
    return CommittedImport{.pool = pool_, .cells = &cells_, .meeting_id = id, .folder = folder_, .recordings_root = root_};
  }

  // Declared before pool_, so it is destroyed after it and the database files are still there
  // while the pool closes.
  TempDir tmp_{"cz-import-folder"};
  database::Pool pool_;
  fs::path root_;
  fs::path folder_;
  audio::session::Cells cells_;
  std::vector<std::string> cancelled_summaries_;
};

// Three cases: a disarmed guard, a guard that unwinds with an exception, and an armed guard on a
// folder outside the root.
TEST_F(ImportFolderTest, TheGuardRemovesTheFolderOnlyWhileArmedAndOnlyInsideTheRoot) {
  {
    ImportFolderCleanupGuard guard(folder_, root_);
    guard.disarm();
  }
  EXPECT_TRUE(fs::exists(folder_ / "audio.wav"));
  try {
    // Left armed. Unwinding destroys the guard before the handler runs, so the folder is already
    // gone when the next check looks.
    ImportFolderCleanupGuard guard(folder_, root_);
    throw std::runtime_error("the run failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(folder_));

  // A folder outside the recordings root is never removed by the guard.
  const auto outside = tmp_.path() / "elsewhere" / "Talk_2025-01-01_10-00";
  // The folder has the same name as the one under the root, so its place alone makes the guard
  // refuse it.
  fs::create_directories(outside);
  util::testing::write_file(outside / "audio.wav", "RIFF");
  LogCapture logs;
  { ImportFolderCleanupGuard guard(outside, root_); }
  EXPECT_TRUE(fs::exists(outside / "audio.wav"));
  EXPECT_EQ(logs.count_containing("Failed to clean up orphaned import folder"), 1u);
}

TEST_F(ImportFolderTest, CommittedCleanupCancelsTheSummaryMarksTheIdAndRemovesRowsAndFolder) {
  add_meeting("meeting-1");
  ASSERT_TRUE(cleanup_committed_import(committed("meeting-1")));
  EXPECT_EQ(cancelled_summaries_, std::vector<std::string>{"meeting-1"});
  // The id stays marked in the cells after the rows are gone, so code that asks the cells can
  // still tell that this meeting was deleted.
  EXPECT_TRUE(cells_.was_deleted("meeting-1"));
  EXPECT_EQ(count("meetings"), 0);
  EXPECT_EQ(count("transcripts"), 0);
  EXPECT_FALSE(fs::exists(folder_));
}

// No add_meeting() call here: the delete finds no row, which counts as done rather than as an
// error, and the folder is removed all the same.
TEST_F(ImportFolderTest, CommittedCleanupOfAMeetingAlreadyDeletedStillRemovesTheFolder) {
  LogCapture logs;
  ASSERT_TRUE(cleanup_committed_import(committed("meeting-1")));
  EXPECT_EQ(logs.count_containing("Import cancel cleanup: meeting meeting-1 was already deleted; treating as done"), 1u);
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(ImportFolderTest, AFailedRowDeleteKeepsRowsAndFolder) {
  add_meeting("meeting-1");
  // ABORT makes SQLite refuse the delete with this message, which must come through in the error.
  // The counts below show that the transcript row stays too, and the folder is kept because its
  // meeting still exists.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
  auto cleaned = cleanup_committed_import(committed("meeting-1"));
  ASSERT_FALSE(cleaned);
  EXPECT_TRUE(cleaned.error().starts_with("Import cancel cleanup failed for meeting meeting-1: ")) << cleaned.error();
  EXPECT_NE(cleaned.error().find("delete refused"), std::string::npos) << cleaned.error();
  EXPECT_EQ(count("meetings"), 1);
  EXPECT_EQ(count("transcripts"), 1);
  EXPECT_TRUE(fs::exists(folder_ / "audio.wav"));
}

TEST_F(ImportFolderTest, AFolderThatCannotBeRemovedIsTombstonedAndTheCleanupSucceeds) {
  add_meeting("meeting-1");
  // Writes a metadata.json first, so there is a file in which the deletion mark can be looked for.
  write_import_artifacts(folder_, "meeting-1", "Talk", "audio.wav", 1.0, "import", {});
  auto meeting = committed("meeting-1");
  // Replaces the folder removal with one that fails. By then the rows are gone, so the clean-up
  // logs the failure, puts deleted_at into the metadata and still reports success.
  meeting.remove_folder = [](const fs::path&, const fs::path&) -> util::Status { return util::fail("disk on fire"); };
  LogCapture logs;
  ASSERT_TRUE(cleanup_committed_import(meeting));
  EXPECT_EQ(count("meetings"), 0);
  EXPECT_EQ(logs.count_containing("Import: cancelled meeting meeting-1 but failed to remove folder"), 1u);
  auto metadata = util::parse_strict(read_file(folder_ / "metadata.json"));
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_TRUE(metadata->contains("deleted_at"));
}

TEST_F(ImportFolderTest, ACancelAfterTheCommitUndoesTheImport) {
  add_meeting("meeting-1");
  const auto meeting = committed("meeting-1");
  // Without a cancel the wait succeeds and the meeting stays. This gives the second call, made
  // with the flag raised, something to undo.
  ASSERT_TRUE(testing::run(runtime_, wait_after_import_commit(run_, meeting)));
  EXPECT_EQ(count("meetings"), 1);

  config::IMPORT_CANCELLED = true;
  auto waited = testing::run(runtime_, wait_after_import_commit(run_, meeting));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "Import cancelled");
  EXPECT_TRUE(is_import_cancelled_error(waited.error()));
  EXPECT_EQ(count("meetings"), 0);
  EXPECT_FALSE(fs::exists(folder_));

  // A clean-up that fails answers its own error instead.
  folder_ = root_ / "Other_2025-01-01_10-00";
  // The first clean-up removed the old folder, and meeting still describes that one. A new folder
  // and a new committed() call are needed for meeting-2.
  fs::create_directories(folder_);
  add_meeting("meeting-2");
  // Created only now, since it would have blocked the first clean-up as well. The cancel flag is
  // still raised, so the next wait goes straight into the failing delete.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
  waited = testing::run(runtime_, wait_after_import_commit(run_, committed("meeting-2")));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().starts_with("Import cancel cleanup failed for meeting meeting-2")) << waited.error();
}

}  // namespace
}  // namespace corvane::import
