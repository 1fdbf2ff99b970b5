/*
 * Exercises the repairs made to the database at launch: a sweep that settles summary rows left in
 * a running state, and the run of steps around it. The fixture opens a real database in the app
 * folder, while the tests write and check rows through separate raw connections to the same file.
 * The steps are lambdas put into a LaunchRepairServices, so a test can record their order and
 * arguments or make them fail. A log tap has to exist before the run whose lines it is asked
 * about.
 */
#include "database/launch_repair.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "database/database_manager.h"
#include "database/tests/db_test_support.h"
#include "database/tests/onboarding_fixture.h"

namespace corvane::database {
namespace {

namespace fs = std::filesystem;
using onboarding_testing::LogTap;

// The manager lives inside the base fixture's span: it is opened after the base SetUp, which
// app_dir() relies on, and cleaned up before the base TearDown.
class LaunchRepair : public onboarding_testing::OnboardingFixture {
 protected:
  void SetUp() override {
    OnboardingFixture::SetUp();
    fs::create_directories(app_dir());
    manager_.emplace(DatabaseManager::open((app_dir() / DATABASE_FILE_NAME).string(), "").value());
  }
  void TearDown() override {
    manager_->cleanup();
    OnboardingFixture::TearDown();
  }
  const Pool& pool() { return manager_->pool(); }
  // Reads over its own connection rather than the pool, so it sees committed data only. A row
  // comes back as one string with its columns joined by '|' and a null shown as NULL.
  std::vector<std::string> rows(const std::string& sql) {
    db_testing::RawDb db(app_dir() / DATABASE_FILE_NAME);
    return db.rows(sql);
  }
  void exec(const std::string& sql) {
    db_testing::RawDb db(app_dir() / DATABASE_FILE_NAME);
    db.exec(sql);
  }
  std::optional<DatabaseManager> manager_;
};

// The status is matched in all-lower and all-upper case only, so "Processing" in row e stays as it
// is. A running row with a backup becomes completed with the backup restored; one without a backup
// becomes failed and keeps whatever result it had.
TEST_F(LaunchRepair, OrphanSweepResolvesOnlyTheFourRunningFormsFromTheirOldValues) {
  struct Case {
    std::string id, status, backup, result;
    std::string want;  // status|error|regeneration_failed|result|result_backup|current_attempt
  };
  // Row a shows why old values matter: its result 'new' has to become the backup 'old' while the
  // backup itself becomes NULL. Clearing the backup before reading it would leave the result
  // empty.
  const Case cases[] = {
      {"a", "processing", "'old'", "'new'", "completed|NULL|1|old|NULL|NULL"},
      {"b", "PENDING", "NULL", "'kept'", "failed|Summary generation was interrupted by an app restart|0|kept|NULL|NULL"},
      {"c", "pending", "NULL", "NULL", "failed|Summary generation was interrupted by an app restart|0|NULL|NULL|NULL"},
      {"d", "PROCESSING", "'b'", "NULL", "completed|NULL|1|b|NULL|NULL"},
      {"e", "Processing", "'b'", "'r'", "Processing|NULL|0|r|b|att"},
      {"f", "completed", "NULL", "'r'", "completed|NULL|0|r|NULL|att"},
      {"g", "failed", "'b'", "'r'", "failed|NULL|0|r|b|att"},
  };
  for (const auto& c : cases) {
    exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('" + c.id + "', 't', 'c', 'u')");
    // The result and backup are spliced in as SQL literals, which is why the table carries their
    // inner quotes and a bare NULL.
    exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, result_backup, "
         "result_backup_timestamp, current_attempt) VALUES ('" + c.id + "', '" + c.status + "', 'c', 'u', " +
         c.result + ", " + c.backup + ", 'ts', 'att')");
  }
  LogTap logs;
  auto n = sweep_orphaned_processes(pool());
  ASSERT_TRUE(n) << n.error().text();
  // Rows a to d count; e, f and g are not running forms and keep even their current_attempt.
  EXPECT_EQ(*n, 4);
  for (const auto& c : cases) {
    auto got = rows("SELECT status, error, regeneration_failed, result, result_backup, current_attempt FROM "
                    "summary_processes WHERE meeting_id = '" + c.id + "'");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want) << c.id;
  }
  // A swept row gets a fresh UTC time in place of the seeded 'u', and its backup time goes
  // together with the backup. Searching for "+00:00|NULL" checks both columns without knowing the
  // clock.
  auto touched = rows("SELECT updated_at, result_backup_timestamp FROM summary_processes WHERE meeting_id = 'a'");
  EXPECT_TRUE(touched[0].find("+00:00|NULL") != std::string::npos) << touched[0];
  EXPECT_EQ(rows("SELECT updated_at FROM summary_processes WHERE meeting_id = 'f'")[0], "u");
}

// Each lambda appends its name, so the one vector proves both that every step ran and in what
// order.
TEST_F(LaunchRepair, StepsRunInOrderAndAnUntouchedDatabaseStillReportsZeroCounts) {
  std::vector<std::string> calls;
  std::optional<StalePathRepairReport> emitted;
  LaunchRepairServices s;
  s.backfill_relativize_folder_paths = [&](const Pool&, const fs::path&) -> util::Result<std::uint64_t> {
    calls.push_back("backfill");
    return 0;
  };
  s.repair_stale_folder_paths = [&](const Pool&, const fs::path&) -> util::Result<StalePathRepairReport> {
    calls.push_back("stale");
    return StalePathRepairReport{};
  };
  s.emit_stale_path_repair_outcome = [&](const StalePathRepairReport& r) {
    calls.push_back("emit");
    emitted = r;
  };
  s.reconcile_recording_rows_at_launch = [&](const Pool&, const fs::path&) { calls.push_back("reconcile"); };
  s.rewrite_stale_folder_copies = [&](const Pool&, const fs::path&) { calls.push_back("folder copies"); };
  s.run_launch_cleanup = [&](shell::Shell&, const fs::path&) { calls.push_back("cleanup"); };
  s.run_launch_retention_sweep = [&](shell::Shell&, const Pool&) { calls.push_back("retention"); };
  LogTap logs;
  run_launch_repair(*shell_, pool(), s);
  EXPECT_EQ(calls, (std::vector<std::string>{"backfill", "stale", "emit", "reconcile", "folder copies", "cleanup",
                                             "retention"}));
  ASSERT_TRUE(emitted);
  // The counts are unsigned, so a single comparison of their sum with zero stands for all three.
  // The report is still emitted when nothing changed; only the log lines are left out.
  EXPECT_EQ(emitted->examined + emitted->repaired + emitted->left_absolute, 0u);
  EXPECT_FALSE(logs.contains("stale-path repair: examined"));
  EXPECT_FALSE(logs.contains("summary orphan sweep"));
}

// Covers the two ways a step can fail: an error result, which is logged with its text, and an
// exception, which must not stop the steps after it.
TEST_F(LaunchRepair, FailingStepsAreContainedAndTheSweepStillRuns) {
  exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 't', 'c', 'u')");
  exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('m', 'pending', 'c', 'u')");
  bool emitted = false;
  int later_steps = 0;
  LaunchRepairServices s;
  s.backfill_relativize_folder_paths = [](const Pool&, const fs::path&) -> util::Result<std::uint64_t> {
    return util::fail("no such table: meetings");
  };
  s.repair_stale_folder_paths = [](const Pool&, const fs::path&) -> util::Result<StalePathRepairReport> {
    return util::fail("disk I/O error");
  };
  s.emit_stale_path_repair_outcome = [&](const StalePathRepairReport&) { emitted = true; };
  s.reconcile_recording_rows_at_launch = [&](const Pool&, const fs::path&) {
    ++later_steps;
    throw std::runtime_error("boom");
  };
  s.run_launch_cleanup = [&](shell::Shell&, const fs::path&) {
    ++later_steps;
    // An int is not a std::exception, so a handler for that type alone would let this one escape
    // and the retention step would not be counted.
    throw 7;
  };
  s.run_launch_retention_sweep = [&](shell::Shell&, const Pool&) { ++later_steps; };
  LogTap logs;
  run_launch_repair(*shell_, pool(), s);
  EXPECT_TRUE(logs.has("WARN folder_path backfill failed (rows left absolute, still resolvable): no such table: meetings"));
  EXPECT_TRUE(logs.has("WARN stale-path repair failed (rows left as-is): disk I/O error"));
  // A failed repair has no report to pass on, so the emit step is skipped rather than given an
  // empty one.
  EXPECT_FALSE(emitted);
  // Reconcile, cleanup and retention each add one, and the first two do so before they throw.
  EXPECT_EQ(later_steps, 3);
  EXPECT_TRUE(logs.has("INFO summary orphan sweep resolved 1 interrupted generation(s)"));
  EXPECT_EQ(rows("SELECT status FROM summary_processes")[0], "failed");
}

TEST_F(LaunchRepair, StoredPreferencesThatCannotBeReadSkipThePathRewrites) {
  // The number 5 stands where a folder string belongs, which makes the stored preferences
  // unreadable as a whole.
  db_testing::write_file(app_dir() / "recording_preferences.json", R"({"preferences": {"save_folder": 5}})");
  int path_steps = 0;
  bool reconciled = false;
  LaunchRepairServices s;
  s.backfill_relativize_folder_paths = [&](const Pool&, const fs::path&) -> util::Result<std::uint64_t> {
    ++path_steps;
    return 0;
  };
  s.repair_stale_folder_paths = [&](const Pool&, const fs::path&) -> util::Result<StalePathRepairReport> {
    ++path_steps;
    return StalePathRepairReport{};
  };
  s.reconcile_recording_rows_at_launch = [&](const Pool&, const fs::path&) { reconciled = true; };
  // The folders the rows name lie under the user's root, not under the default one.
  s.rewrite_stale_folder_copies = [&](const Pool&, const fs::path&) { ++path_steps; };
  run_launch_repair(*shell_, pool(), s);
  // Without a readable root the three path steps are skipped, while reconciling still goes ahead.
  EXPECT_EQ(path_steps, 0);
  EXPECT_TRUE(reconciled);

  // Readable preferences hand their own root to the steps.
  db_testing::write_file(app_dir() / "recording_preferences.json",
                         R"({"preferences": {"save_folder": "/r", "auto_save": true, "file_format": "mp4", "recordings_root": "/srv/rec"}})");
  // The file was rewritten behind the store's back, so the store has to reload it before the
  // second run can see the new root.
  ASSERT_TRUE(shell_->stores().open("recording_preferences.json").value()->reload());
  fs::path seen;
  // Only this step is replaced; the other lambdas from the first half stay in place and run again.
  s.backfill_relativize_folder_paths = [&](const Pool&, const fs::path& root) -> util::Result<std::uint64_t> {
    seen = root;
    return 0;
  };
  run_launch_repair(*shell_, pool(), s);
  EXPECT_EQ(seen, fs::path("/srv/rec"));
}

}  // namespace
}  // namespace corvane::database
