#include "database/database_manager.h"

#include <gtest/gtest.h>

#include "database/tests/db_test_support.h"

namespace corvane::database {
namespace {

using db_testing::LogCapture;
using db_testing::RawDb;
using db_testing::read_file;
using db_testing::TempDir;
namespace fs = std::filesystem;

shell::AppDataResolver resolver_for(const fs::path& dir) {
  return [dir]() -> util::Result<fs::path> { return dir; };
}

TEST(DatabaseManager, LegacyFileWithRowsOnlyInItsWalIsCopiedAndMerged) {
  TempDir dir;
  const auto original = dir / "original.sqlite";
  DatabaseManager::open(original.string(), (dir / "none").string()).value().cleanup();

  const auto legacy = dir / "corvane_meetings.db";
  {
    // Rows committed into the WAL and never checkpointed, captured as a crash would leave them.
    RawDb writer(original);
    writer.exec("PRAGMA wal_autocheckpoint = 0");
    writer.exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES "
                "('m1', 'Only in WAL', '2025-01-02T03:04:05+00:00', '2025-01-02T03:04:05+00:00')");
    fs::copy_file(original, legacy);
    fs::copy_file(original.string() + "-wal", legacy.string() + "-wal");
    fs::copy_file(original.string() + "-shm", legacy.string() + "-shm");
  }
  ASSERT_GT(fs::file_size(legacy.string() + "-wal"), 0u);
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
  EXPECT_EQ(*titles, std::vector<std::string>{"Only in WAL"});
  // The source files are left as they were.
  EXPECT_EQ(read_file(legacy), legacy_bytes);
  EXPECT_EQ(read_file(legacy.string() + "-wal"), legacy_wal);
}

TEST(DatabaseManager, ExistingDatabaseIgnoresTheLegacyFile) {
  TempDir dir;
  DatabaseManager::open((dir / "corvane_meetings.sqlite").string(), "").value().cleanup();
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
    bytes[100] = '\x7f';
    db_testing::write_file(path, bytes);
  }
  const std::string wal_bytes = "uncheckpointed frames stand-in";
  db_testing::write_file(path.string() + "-wal", wal_bytes);
  const std::string damaged = read_file(path);

  LogCapture logs;
  auto manager = DatabaseManager::new_from_app_handle(resolver_for(dir.path()));
  ASSERT_FALSE(manager);
  EXPECT_NE(manager.error().text().find("malformed"), std::string::npos) << manager.error().text();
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
    if (b.string().ends_with("-wal")) wal_backup = b;
    else if (!b.string().ends_with("-shm")) main_backup = b;
  }
  ASSERT_FALSE(wal_backup.empty());
  EXPECT_EQ(read_file(wal_backup), wal_bytes);
  ASSERT_FALSE(main_backup.empty());
  EXPECT_EQ(read_file(main_backup), damaged);
  EXPECT_EQ(wal_backup.string(), main_backup.string() + "-wal");
}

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
  EXPECT_EQ(manager.error().text(), "failed to get app data dir");
}

TEST(DatabaseManager, CleanupCheckpointsAndClosesThePool) {
  TempDir dir;
  const auto path = dir / "corvane_meetings.sqlite";
  auto manager = DatabaseManager::open(path.string(), "").value();
  ASSERT_TRUE(manager.pool().execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 't', 'a', 'b')"));
  LogCapture logs;
  manager.cleanup();
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "WAL checkpoint completed successfully"), 1);
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "Database connection pool closed"), 1);
  EXPECT_TRUE(!fs::exists(path.string() + "-wal") || fs::file_size(path.string() + "-wal") == 0u);
  auto after = manager.pool().acquire();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, DbErrorKind::PoolClosed);
}

}  // namespace
}  // namespace corvane::database
