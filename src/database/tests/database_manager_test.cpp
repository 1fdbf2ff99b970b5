/*
 * Opens, imports, recovers and closes SQLite databases as real files in temporary folders. Tests
 * mostly build a migrated file with DatabaseManager::open and cleanup, alter it through a raw
 * connection or by editing bytes, then launch with new_from_app_handle on a resolver that yields
 * the folder. The live database is corvane_meetings.sqlite; corvane_meetings.db is the legacy
 * file, copied only when the live one is absent. What is checked afterwards is the result, the
 * number of matching log lines, and which files remain with which bytes.
 */
#include "database/database_manager.h"

#include <gtest/gtest.h>

#include "database/tests/db_test_support.h"

namespace corvane::database {
namespace {

using db_testing::LogCapture;
using db_testing::mode_of;
using db_testing::RawDb;
using db_testing::read_file;
using db_testing::TempDir;
namespace fs = std::filesystem;

// The lambda holds its own copy of the path, so the resolver does not depend on the lifetime of
// the argument.
shell::AppDataResolver resolver_for(const fs::path& dir) {
  return [dir]() -> util::Result<fs::path> { return dir; };
}

TEST(DatabaseManager, LegacyFileWithRowsOnlyInItsWalIsCopiedAndMerged) {
  TempDir dir;
  const auto original = dir / "original.sqlite";
  // Opening and cleaning up leaves a migrated file with an empty meetings table. The second
  // argument names a legacy file that does not exist, so nothing is imported here.
  DatabaseManager::open(original.string(), (dir / "none").string()).value().cleanup();

  const auto legacy = dir / "corvane_meetings.db";
  {
    // Rows committed into the WAL and never checkpointed, captured as a crash would leave them.
    RawDb writer(original);
    // Without this, SQLite could move the row into the main file by itself once the log grew, and
    // the legacy file would no longer depend on its WAL.
    writer.exec("PRAGMA wal_autocheckpoint = 0");
    writer.exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES "
                "('m1', 'Only in WAL', '2025-01-02T03:04:05+00:00', '2025-01-02T03:04:05+00:00')");
    // The three files are copied while the writer is still open. Closing the last connection would
    // checkpoint the log and delete it, and the row would then sit in the main file.
    fs::copy_file(original, legacy);
    fs::copy_file(original.string() + "-wal", legacy.string() + "-wal");
    fs::copy_file(original.string() + "-shm", legacy.string() + "-shm");
  }
  // Guards the premise: with an empty log the test would pass or fail for reasons unrelated to
  // merging.
  ASSERT_GT(fs::file_size(legacy.string() + "-wal"), 0u);
  // Both sources are read before the launch, so that the comparison at the end can show that the
  // import wrote to neither.
  const std::string legacy_bytes = read_file(legacy);
  const std::string legacy_wal = read_file(legacy.string() + "-wal");

  LogCapture logs;
  auto manager = DatabaseManager::new_from_app_handle(resolver_for(dir.path()));
  ASSERT_TRUE(manager) << manager.error().text();
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "Target checkpoint successful"), 1);
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "Database copy completed successfully with full WAL preservation"), 1);
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "Database opened successfully"), 1);

  auto c = manager->pool().acquire().value();
  auto titles = c->query<std::string>("SELECT title FROM meetings", {},
                                      [](const Statement& s) { return s.get_text("title"); });
  ASSERT_TRUE(titles);
  // The row was never in the legacy main file, so finding it proves that the log was carried along
  // with the copy and merged.
  EXPECT_EQ(*titles, std::vector<std::string>{"Only in WAL"});
  // The source files are left as they were.
  EXPECT_EQ(read_file(legacy), legacy_bytes);
  EXPECT_EQ(read_file(legacy.string() + "-wal"), legacy_wal);
}

TEST(DatabaseManager, ExistingDatabaseIgnoresTheLegacyFile) {
  TempDir dir;
  DatabaseManager::open((dir / "corvane_meetings.sqlite").string(), "").value().cleanup();
  // The text is no database, so an attempt to import it would show up as a failure. The launch
  // succeeds and logs no copy, because the .sqlite file is already there.
  db_testing::write_file(dir / "corvane_meetings.db", "not a database");
  LogCapture logs;
  auto manager = DatabaseManager::new_from_app_handle(resolver_for(dir.path()));
  ASSERT_TRUE(manager) << manager.error().text();
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "Copying database"), 0);
}

TEST(DatabaseManager, DamagedImageMovesTheWalAsideAndRetriesOnce) {
  TempDir dir;
  const auto path = dir / "corvane_meetings.sqlite";
  DatabaseManager::open(path.string(), "").value().cleanup();
  {
    // Damage the b-tree page header of page 1 (the schema table), just past the 100-byte file header.
    std::string bytes = read_file(path);
    // Byte 100 holds the page type, for which SQLite accepts 2, 5, 10 and 13. The value 0x7f is
    // none of them, so reading the schema reports a malformed image while the file header stays
    // intact.
    bytes[100] = '\x7f';
    db_testing::write_file(path, bytes);
  }
  // This text lacks a valid WAL header, so SQLite finds no frames in it to replay. It serves as a
  // marker that can be recognised in the backup.
  const std::string wal_bytes = "uncheckpointed frames stand-in";
  db_testing::write_file(path.string() + "-wal", wal_bytes);
  const std::string damaged = read_file(path);

  LogCapture logs;
  auto manager = DatabaseManager::new_from_app_handle(resolver_for(dir.path()));
  ASSERT_FALSE(manager);
  EXPECT_NE(manager.error().text().find("malformed"), std::string::npos) << manager.error().text();
  // Each line must appear exactly once: one warning, one retry, one final error. The damage is in
  // the main file, so moving the log away cannot cure it, and a retry without a limit would never
  // end.
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Warn, "Database appears corrupted, likely due to orphaned WAL file. Attempting recovery..."), 1);
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "Retrying database connection after WAL cleanup..."), 1);
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Error, "Database connection failed even after WAL cleanup: "), 1);

  // Nothing deleted: the database stays, the WAL moved to a backup with its bytes, beside a copy of the file.
  EXPECT_EQ(read_file(path), damaged);
  // The retry may start a fresh, empty log; the old frames are only in the backup.
  if (fs::exists(path.string() + "-wal")) EXPECT_NE(read_file(path.string() + "-wal"), wal_bytes);
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().find(".recovery-") != std::string::npos) backups.push_back(e.path());
  }
  fs::path wal_backup, main_backup;
  for (const auto& b : backups) {
    // A shared-memory backup may or may not be there and is left out, which leaves at most the log
    // and the main copy to tell apart.
    if (b.string().ends_with("-wal")) wal_backup = b;
    else if (!b.string().ends_with("-shm")) main_backup = b;
  }
  ASSERT_FALSE(wal_backup.empty());
  EXPECT_EQ(read_file(wal_backup), wal_bytes);
  ASSERT_FALSE(main_backup.empty());
  EXPECT_EQ(read_file(main_backup), damaged);
  // SQLite finds a log by appending "-wal" to the database name. The backups must keep that
  // pairing, or the saved frames could not be opened together with the saved file.
  EXPECT_EQ(wal_backup.string(), main_backup.string() + "-wal");
}

// Marking one migration as unsuccessful makes the launch fail on a readable file. That is not
// corruption, so there must be no second attempt and no .recovery- file, which would only add
// clutter around a healthy database.
TEST(DatabaseManager, OtherErrorsAreNotRetriedAndTouchNothing) {
  TempDir dir;
  const auto path = dir / "corvane_meetings.sqlite";
  DatabaseManager::open(path.string(), "").value().cleanup();
  { RawDb(path).exec("UPDATE _corvane_migrations SET success = 0 WHERE version = 20251006000000"); }
  LogCapture logs;
  auto manager = DatabaseManager::new_from_app_handle(resolver_for(dir.path()));
  ASSERT_FALSE(manager);
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Error, "Database connection failed: migration 20251006000000"), 1);
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "Retrying"), 0);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".recovery-"), std::string::npos) << e.path();
  }
}

TEST(DatabaseManager, UnresolvableAppDataFolderFails) {
  auto manager = DatabaseManager::new_from_app_handle(
      []() -> util::Result<fs::path> { return util::fail("no home"); });
  ASSERT_FALSE(manager);
  // The text is the fixed message alone; the resolver's own "no home" does not appear in it.
  EXPECT_EQ(manager.error().text(), "failed to get app data dir");
}

TEST(DatabaseManager, CleanupCheckpointsAndClosesThePool) {
  TempDir dir;
  const auto path = dir / "corvane_meetings.sqlite";
  auto manager = DatabaseManager::open(path.string(), "").value();
  // The insert leaves something in the log for cleanup to checkpoint.
  ASSERT_TRUE(manager.pool().execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 't', 'a', 'b')"));
  LogCapture logs;
  manager.cleanup();
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "WAL checkpoint completed successfully"), 1);
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "Database connection pool closed"), 1);
  // Both endings are allowed: SQLite removes the log when the last connection closes, and a
  // truncating checkpoint leaves it at zero bytes.
  EXPECT_TRUE(!fs::exists(path.string() + "-wal") || fs::file_size(path.string() + "-wal") == 0u);
  // After cleanup the manager object still exists, but its pool hands out no connection and
  // reports PoolClosed instead of opening a new one.
  auto after = manager.pool().acquire();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, DbErrorKind::PoolClosed);
}

// Names in `dir` that contain `part`, main files only (no -wal / -shm).
std::vector<fs::path> main_files_named(const fs::path& dir, std::string_view part) {
  // Looks at the folder itself, not at subfolders, and the order of the entries is unspecified.
  // Callers therefore assert that there is one result before they use index 0.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(part) != std::string::npos && !name.ends_with("-wal") && !name.ends_with("-shm")) {
      out.push_back(e.path());
    }
  }
  return out;
}

// A database of ours whose runner table is gone, as a build that kept no migration record leaves it.
void make_unrecorded_database(const fs::path& path) {
  DatabaseManager::open(path.string(), "").value().cleanup();
  RawDb db(path);
  // Only the record of migrations goes; the tables keep their final layout. The settings row fills
  // geminiApiKey and ollamaEndpoint, so a migration that rebuilt the table with fewer columns
  // would visibly lose them.
  db.exec("DROP TABLE _corvane_migrations");
  db.exec("INSERT INTO settings (id, provider, model, whisperModel, geminiApiKey, ollamaEndpoint) "
          "VALUES ('1', 'p', 'm', 'w', 'g-key', 'http://e')");
}

TEST(DatabaseManager, AnUnrecordedLegacyCopyIsRefusedMovedAsideAndTheNextLaunchStartsFresh) {
  TempDir dir;
  const auto legacy = dir / "corvane_meetings.db";
  make_unrecorded_database(legacy);
  const std::string legacy_bytes = read_file(legacy);

  LogCapture logs;
  auto first = DatabaseManager::new_from_app_handle(resolver_for(dir.path()));
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().text().find("no migration record"), std::string::npos) << first.error().text();
  // A missing record is refused at once and does not enter the recovery path for damaged files.
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "Retrying"), 0);
  // The refused copy must not stay under the live name, or the next launch would open it and fail
  // in the same way again. It is renamed with .failed-import- and the legacy file is left alone.
  EXPECT_FALSE(fs::exists(dir / "corvane_meetings.sqlite"));
  EXPECT_EQ(read_file(legacy), legacy_bytes);
  auto aside = main_files_named(dir.path(), ".failed-import-");
  ASSERT_EQ(aside.size(), 1u);
  // Nothing of the copy was rebuilt: the later columns keep their values.
  EXPECT_EQ(RawDb(aside[0]).rows("SELECT geminiApiKey, ollamaEndpoint FROM settings"),
            std::vector<std::string>{"g-key|http://e"});

  // The legacy file is still in place, yet this launch does not import it again: it starts with
  // zero meetings, and the count of set-aside copies stays at 1. Without that rule each launch
  // would fail and add another copy.
  auto second = DatabaseManager::new_from_app_handle(resolver_for(dir.path()));
  ASSERT_TRUE(second) << second.error().text();
  auto c = second->pool().acquire().value();
  auto meetings = c->query<std::int64_t>("SELECT COUNT(*) FROM meetings", {},
                                         [](const Statement& s) { return s.get_int64(0); });
  ASSERT_TRUE(meetings);
  EXPECT_EQ(meetings->front(), 0);
  EXPECT_EQ(main_files_named(dir.path(), ".failed-import-").size(), 1u);
}

TEST(DatabaseManager, AMigrationNeverRebuildsATableThatHasALaterMigrationsColumns) {
  TempDir dir;
  const auto path = dir / "corvane_meetings.sqlite";
  DatabaseManager::open(path.string(), "").value().cleanup();
  {
    RawDb db(path);
    db.exec("INSERT INTO settings (id, provider, model, whisperModel, geminiApiKey) VALUES ('1', 'p', 'm', 'w', 'k')");
    // Every later migration now looks pending although its columns are already in the table.
    // Running 20250920155811 would recreate `settings` without geminiApiKey, so open must refuse
    // by name, and the key 'k' must still be there afterwards.
    db.exec("DELETE FROM _corvane_migrations WHERE version > 20250916100000");
  }
  auto again = DatabaseManager::open(path.string(), "");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("migration 20250920155811 would rebuild `settings`"), std::string::npos)
      << again.error().text();
  EXPECT_EQ(RawDb(path).rows("SELECT geminiApiKey FROM settings"), std::vector<std::string>{"k"});
}

TEST(DatabaseManager, TheLegacyCopyNeverReplaysALeftoverLogAndEveryFileIsOwnerOnly) {
  TempDir dir;
  const auto db_path = dir / "corvane_meetings.sqlite";
  {
    // A deleted database whose committed rows live only in its log.
    DatabaseManager::open(db_path.string(), "").value().cleanup();
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &writer), SQLITE_OK);
    // SQLite normally checkpoints and deletes the log on the last close. Turning that off leaves
    // the 'stale' row in a log file that outlives the connection.
    sqlite3_db_config(writer, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db_testing::raw_exec(writer, "PRAGMA wal_autocheckpoint = 0; DELETE FROM meetings; "
                                 "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('stale', 't', 'c', 'u')");
    sqlite3_close(writer);
    ASSERT_GT(fs::file_size(db_path.string() + "-wal"), 0u);
    // Removing only the main file leaves a log that SQLite would match by name to whatever
    // database is put there next.
    fs::remove(db_path);
  }
  const auto legacy = dir / "corvane_meetings.db";
  DatabaseManager::open(legacy.string(), "").value().cleanup();
  RawDb(legacy).exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('legacy', 't', 'c', 'u')");
  // The source is made readable to group and others, so a copy that merely inherited its mode
  // would fail the 0600 check below.
  fs::permissions(legacy, fs::perms(0644));

  auto manager = DatabaseManager::new_from_app_handle(resolver_for(dir.path()));
  ASSERT_TRUE(manager) << manager.error().text();
  auto c = manager->pool().acquire().value();
  auto ids = c->query<std::string>("SELECT id FROM meetings", {}, [](const Statement& s) { return s.get_text(0); });
  ASSERT_TRUE(ids);
  // Had the leftover log been applied to the new file, 'stale' would appear here in place of, or
  // next to, 'legacy'.
  EXPECT_EQ(*ids, std::vector<std::string>{"legacy"});
  // A write through the open connection ensures that the log and shared-memory files exist before
  // their modes are read.
  ASSERT_TRUE(c->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('n', 't', 'c', 'u')"));
  for (auto suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(mode_of(db_path.string() + suffix), 0600u) << suffix;
  }
  // The old log is kept aside, not replayed and not deleted.
  EXPECT_EQ(main_files_named(dir.path(), ".orphaned-").size(), 0u);
  bool kept = false;
  // The helper above skips names that end in -wal or -shm, so its zero only says that no main file
  // was set aside. This loop looks at all names and finds the kept log.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    kept = kept || e.path().filename().string().starts_with("corvane_meetings.sqlite.orphaned-");
  }
  EXPECT_TRUE(kept);
}

TEST(DatabaseManager, RepeatedFailedLaunchesOnOneDamagedFileKeepOneRecoveryCopy) {
  TempDir dir;
  const auto path = dir / "corvane_meetings.sqlite";
  DatabaseManager::open(path.string(), "").value().cleanup();
  {
    std::string bytes = read_file(path);
    bytes[100] = '\x7f';
    db_testing::write_file(path, bytes);
  }
  db_testing::write_file(path.string() + "-wal", "frames");
  // Each launch meets the same damage. The first one moves the log away and copies the file; the
  // next two must recognise that copy and not add their own, or failed starts would fill the disk.
  for (int launch = 0; launch < 3; ++launch) {
    ASSERT_FALSE(DatabaseManager::new_from_app_handle(resolver_for(dir.path())));
  }
  auto copies = main_files_named(dir.path(), ".recovery-");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), read_file(path));
  // The log's content is still that of the first launch, so the later attempts did not overwrite
  // the backup with a newer, empty log.
  EXPECT_EQ(read_file(copies[0].string() + "-wal"), "frames");
  EXPECT_EQ(mode_of(copies[0]), 0600u);
}

}  // namespace
}  // namespace corvane::database
