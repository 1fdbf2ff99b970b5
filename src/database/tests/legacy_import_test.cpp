/*
 * Exercises the import of an older database file into the app folder through the shell command.
 * Each test builds a source database, runs the command, then looks at the target file, the log,
 * the emitted events and whether an AppState was registered. Between them they cover what is
 * carried over, what is stripped from the copy, when an import is refused and what a refusal
 * leaves behind. The target is read over a raw connection, independently of the state that the
 * command registers.
 */
#include "database/legacy_import.h"

#include <gtest/gtest.h>

#include "database/app_state.h"
#include "database/database_location_commands.h"
#include "database/tests/db_test_support.h"
#include "database/tests/onboarding_fixture.h"
#include "shell/state.h"

namespace corvane::database {
namespace {

namespace fs = std::filesystem;
using db_testing::mode_of;
using db_testing::RawDb;
using db_testing::write_file;
using onboarding_testing::LogTap;

class LegacyImport : public onboarding_testing::OnboardingFixture {
 protected:
  // A database of ours with `n` meetings at `path`.
  void make_source(const fs::path& path, int n) {
    // The parent folder is created first because some sources lie in folders that do not exist
    // yet. With n = 0 the result still has the full schema but no meetings; with n = 2 the ids are
    // m0 and m1.
    fs::create_directories(path.parent_path());
    auto m = DatabaseManager::open(path.string(), "").value();
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(m.pool().execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 't', 'c', 'u')",
                                   {Value("m" + std::to_string(i))}));
    }
    m.cleanup();
  }
  std::vector<std::string> target_rows(const std::string& sql) {
    RawDb db(app_dir() / DATABASE_FILE_NAME);
    return db.rows(sql);
  }
};

// Builds a source whose newest row exists only in its write-ahead log, so copying the main file
// alone would lose it.
TEST_F(LegacyImport, ImportsRowsThatLiveOnlyInTheSourceLogAndDropsForeignTriggers) {
  const fs::path source = root_ / "old" / "corvane_meetings.db";
  make_source(source, 1);
  {
    RawDb db(source);
    // This trigger empties the table after any insert, so a copy that kept it would lose its
    // meetings at the next one written.
    db.exec("CREATE TRIGGER evil AFTER INSERT ON meetings BEGIN DELETE FROM meetings; END");
    db.exec("CREATE VIEW peek AS SELECT id FROM meetings");
  }
  // A writer that keeps the log: its rows are committed but never checkpointed into the main file.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(source.c_str(), &writer), SQLITE_OK);
  // SQLite normally checkpoints and removes the log when the last connection closes; this setting
  // prevents that, and wal_autocheckpoint = 0 prevents it during the writes.
  sqlite3_db_config(writer, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // The trigger is dropped around the insert, as it would otherwise delete both the new row and
  // m0, and is then put back for the import to find.
  db_testing::raw_exec(writer, "PRAGMA wal_autocheckpoint = 0; DROP TRIGGER evil; "
                               "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('wal', 't', 'c', 'u');"
                               "CREATE TRIGGER evil AFTER INSERT ON meetings BEGIN DELETE FROM meetings; END");
  ASSERT_TRUE(fs::exists(fs::path(source.string() + "-wal")));

  // A stale log beside an empty target must not be replayed over the copy.
  fs::create_directories(app_dir());
  // The target exists with its schema but has no meetings, which is the state in which an import
  // is still allowed.
  DatabaseManager::open((app_dir() / DATABASE_FILE_NAME).string(), "").value().cleanup();
  write_file(app_dir() / "corvane_meetings.sqlite-wal", "junk");

  LogTap logs;
  auto answer = import_and_initialize_database_command(*shell_, source.string());
  // The writer stays open across the import so that the log is still in use, and is closed before
  // the first assertion that could leave the test early.
  sqlite3_close(writer);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(shell_->state().is_managed<AppState>());
  EXPECT_EQ(shell_->events_named("database-initialized").size(), 1u);
  // The id "wal" proves the log was read, and m0 proves the main file was.
  EXPECT_EQ(target_rows("SELECT id FROM meetings ORDER BY id"), (std::vector<std::string>{"m0", "wal"}));
  // Only the search index's own triggers remain.
  EXPECT_EQ(target_rows("SELECT name FROM sqlite_master WHERE type IN ('trigger', 'view') ORDER BY name"),
            (std::vector<std::string>{"transcripts_fts_after_delete", "transcripts_fts_after_insert",
                                      "transcripts_fts_after_update"}));
  EXPECT_TRUE(logs.has("INFO Legacy database imported and initialized successfully"));

  // The registered database is open: a second import is refused before anything is copied.
  auto again = import_and_initialize_database_command(*shell_, source.string());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("Failed to import database: encountered unexpected or invalid data: "));
}

// The target is given three meetings and the source one, so the count of 3 afterwards shows that
// nothing was replaced or merged.
TEST_F(LegacyImport, ATargetWithMeetingsIsNeverOverwritten) {
  make_source(app_dir() / DATABASE_FILE_NAME, 3);
  const fs::path source = root_ / "old.sqlite";
  make_source(source, 1);
  auto answer = import_and_initialize_database_command(*shell_, source.string());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Failed to import database: encountered unexpected or invalid data: Refusing legacy database import: the "
            "existing database already contains 3 meeting(s). Legacy import is only permitted on a "
            "fresh/first-launch database.");
  EXPECT_EQ(target_rows("SELECT COUNT(*) FROM meetings")[0], "3");
  EXPECT_FALSE(shell_->state().is_managed<AppState>());
}

TEST_F(LegacyImport, ADamagedSourceIsRefusedBeforeTheCopy) {
  const fs::path source = root_ / "broken.sqlite";
  make_source(source, 1);
  {
    // Overwrite the second page (a table's root) with garbage.
    std::string bytes = db_testing::read_file(source);
    ASSERT_GT(bytes.size(), 8192u);
    // With 4096-byte pages this covers offsets 4104 to 8191. The first 8 bytes of the page are
    // kept, so its header still looks plausible and the damage lies in the cells behind it. The
    // first byte written is 4104 * 7 = 28728, which is 56 in its low eight bits.
    for (std::size_t i = 4096 + 8; i < 8192; ++i) bytes[i] = static_cast<char>(i * 7);
    write_file(source, bytes);
  }
  auto answer = import_and_initialize_database_command(*shell_, source.string());
  ASSERT_FALSE(answer);
  // No target file at all means the source was checked before copying began, not afterwards.
  EXPECT_FALSE(fs::exists(app_dir() / DATABASE_FILE_NAME));
}

// A source lying directly in the free edition's folder brings its models folder along. The file
// b.bin is on both sides and keeps the content "mine"; only a.bin counts as migrated.
TEST_F(LegacyImport, FreeEditionModelsAreCopiedSkippingExistingFiles) {
  const fs::path source = free_dir() / DATABASE_FILE_NAME;
  make_source(source, 0);
  fs::create_directories(free_dir() / "models" / "whisper");
  write_file(free_dir() / "models" / "whisper" / "a.bin", "new-a");
  write_file(free_dir() / "models" / "b.bin", "new-b");
  fs::create_directories(app_dir() / "models");
  write_file(app_dir() / "models" / "b.bin", "mine");

  LogTap logs;
  auto answer = import_and_initialize_database_command(*shell_, source.string());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(db_testing::read_file(app_dir() / "models" / "whisper" / "a.bin"), "new-a");
  EXPECT_EQ(db_testing::read_file(app_dir() / "models" / "b.bin"), "mine");
  EXPECT_TRUE(logs.contains("INFO Skipping existing file: "));
  EXPECT_TRUE(logs.has("INFO Successfully migrated 1 file(s)"));
  EXPECT_TRUE(logs.has("INFO Models migrated successfully"));
  EXPECT_TRUE(shell_->events_named("model-migration-error").empty());
}

TEST_F(LegacyImport, ASiblingThatSharesTheFreeFoldersPrefixIsNotTheFreeEdition) {
  // The path begins with the same characters as the free folder but names a different one, so the
  // comparison has to go by whole path components. The real free folder gets a model too, so a
  // false match would show up as a copied file.
  const fs::path source = fs::path(free_dir().string() + "-old") / DATABASE_FILE_NAME;
  make_source(source, 0);
  fs::create_directories(free_dir() / "models");
  write_file(free_dir() / "models" / "m.bin", "x");
  LogTap logs;
  ASSERT_TRUE(import_and_initialize_database_command(*shell_, source.string()));
  EXPECT_FALSE(logs.contains("Detected halvy edition import"));
  EXPECT_FALSE(fs::exists(app_dir() / "models"));
}

TEST_F(LegacyImport, AnUnrecordedSourceIsRefusedAndTheNextLaunchIsAFirstLaunch) {
  const fs::path source = root_ / "other-build.sqlite";
  make_source(source, 2);
  // The temporary connection is gone at the end of this statement, before the import opens the
  // file.
  RawDb(source).exec("DROP TABLE _corvane_migrations");

  auto answer = import_and_initialize_database_command(*shell_, source.string());
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("no migration record"), std::string::npos) << answer.error();
  EXPECT_FALSE(shell_->state().is_managed<AppState>());
  EXPECT_FALSE(fs::exists(app_dir() / DATABASE_FILE_NAME));
  bool kept = false;
  // The rejected copy is moved aside under a new name rather than deleted. Only the start of that
  // name is compared.
  for (const auto& e : fs::directory_iterator(app_dir())) {
    kept = kept || e.path().filename().string().starts_with("corvane_meetings.sqlite.failed-import-");
  }
  EXPECT_TRUE(kept);

  // With the rejected file out of the way, an ordinary launch creates a new, empty database
  // instead of tripping over the old one.
  auto next = DatabaseManager::new_from_app_handle(*shell_);
  ASSERT_TRUE(next) << next.error().text();
  next->cleanup();
  EXPECT_EQ(target_rows("SELECT COUNT(*) FROM meetings")[0], "0");
}

TEST_F(LegacyImport, TheImportedCopyIsOwnerOnly) {
  const fs::path source = root_ / "old.sqlite";
  make_source(source, 1);
  // The source is readable by everyone, so a copy that simply took over its mode would fail the
  // check below.
  fs::permissions(source, fs::perms(0644));
  ASSERT_TRUE(import_and_initialize_database_command(*shell_, source.string()));
  for (auto suffix : {"", "-wal", "-shm"}) {
    const fs::path p = app_dir() / (std::string(DATABASE_FILE_NAME) + suffix);
    // The log and shared-memory files need not exist at this moment, so each is checked only when
    // present.
    if (fs::exists(p)) EXPECT_EQ(mode_of(p), 0600u) << p;
  }
}

TEST_F(LegacyImport, TheModelsCopyFollowsNoLinks) {
  const fs::path source = free_dir() / DATABASE_FILE_NAME;
  make_source(source, 0);
  fs::create_directories(free_dir() / "models" / "whisper");
  write_file(free_dir() / "models" / "whisper" / "a.bin", "a");
  // The link points back at the models folder above it, so a copy that followed it would descend
  // into itself.
  fs::create_directory_symlink(free_dir() / "models", free_dir() / "models" / "whisper" / "loop");
  // The link's target is written just afterwards, so by the time of the import it leads to a real
  // file outside the models folder.
  fs::create_symlink(root_ / "elsewhere.bin", free_dir() / "models" / "outside.bin");
  write_file(root_ / "elsewhere.bin", "not a model of ours");

  ASSERT_TRUE(import_and_initialize_database_command(*shell_, source.string()));
  EXPECT_EQ(db_testing::read_file(app_dir() / "models" / "whisper" / "a.bin"), "a");
  EXPECT_EQ(mode_of(app_dir() / "models" / "whisper" / "a.bin"), 0600u);
  EXPECT_EQ(mode_of(app_dir() / "models" / "whisper"), 0700u);
  // symlink_status looks at the link itself; a plain exists() would follow it and miss a copied
  // link whose target is absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(app_dir() / "models" / "whisper" / "loop")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(app_dir() / "models" / "outside.bin")));
}

}  // namespace
}  // namespace corvane::database
