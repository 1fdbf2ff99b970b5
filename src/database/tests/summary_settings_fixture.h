// A migrated meetings database in a temporary folder for the summary and settings repository tests, with small
// helpers to seed and inspect rows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database/database_manager.h"
#include "database/pool.h"
#include "database/sqlite.h"

namespace corvane::database::summary_settings_testing {

// Tests derive from this class and work through pool_. The helpers report database errors as test
// failures themselves, so callers check only the values.
class MigratedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number and the process id keep test processes that run at the same time out of each
    // other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-sumset-" + std::to_string(std::random_device{}()) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto mgr = DatabaseManager::open((dir_ / "corvane_meetings.sqlite").string(),
                                     (dir_ / "corvane_meetings.db").string());
    ASSERT_TRUE(mgr) << mgr.error().text();
    // The manager goes away when SetUp returns, and pool_ is what keeps the database reachable for
    // the test.
    pool_ = mgr->pool();
  }

  void TearDown() override {
    // The connections are closed before their files are deleted. The error_code overload below
    // reports a failed removal without throwing, and the result is ignored.
    pool_.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void exec(const std::string& sql, std::vector<Value> params = {}) {
    auto r = pool_.execute(sql, params);
    ASSERT_TRUE(r) << r.error().text() << " in " << sql;
  }

  // Returns nullopt for no row as well as for a NULL in the first column, so a test that must tell
  // them apart needs count() too.
  std::optional<std::string> text(const std::string& sql) {
    auto conn = pool_.acquire();
    EXPECT_TRUE(conn);
    if (!conn) return std::nullopt;
    auto row = (*conn)->query_optional<std::optional<std::string>>(
        sql, {}, [](Statement& s) { return s.get_opt_text(0); });
    EXPECT_TRUE(row) << (row ? "" : row.error().text());
    return row && *row ? **row : std::nullopt;
  }

  // Gives -1 when the query fails or yields no row, a value that no count(*) can produce.
  std::int64_t count(const std::string& sql) {
    auto conn = pool_.acquire();
    EXPECT_TRUE(conn);
    if (!conn) return -1;
    auto row = (*conn)->query_optional<std::int64_t>(sql, {}, [](Statement& s) { return s.get_int64(0); });
    EXPECT_TRUE(row) << (row ? "" : row.error().text());
    return row && *row ? **row : -1;
  }

  void add_meeting(const std::string& id) {
    exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?1, 'A meeting', "
         "'2025-01-02T03:04:05+00:00', '2025-01-02T03:04:05+00:00')",
         {id});
  }

  std::filesystem::path dir_;
  Pool pool_;
};

}  // namespace corvane::database::summary_settings_testing
