// Support shared by the database tests: one fixture with a real, migrated database opened through
// `DatabaseManager::open` in a private temporary folder, raw SQLite access for inspecting or preparing files
// outside the pool, and small queries over captured log lines. Temporary folders, file helpers and the log
// capture itself come from util/testing.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database_manager.h"
#include "database/pool.h"
#include "database/sqlite.h"
#include "util/log.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::database::db_testing {

using util::testing::LogCapture;
using util::testing::read_file;
using util::testing::TempDir;
using util::testing::write_file;

// The permission bits of a file or folder, set-id and sticky bits included; a path that cannot be examined fails
// the test.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Captured lines of `level` whose message starts with `prefix`.
inline int count_starting(const LogCapture& logs, util::LogLevel level, std::string_view prefix) {
  int n = 0;
  for (const auto& line : logs.lines()) n += line.level == level && line.message.starts_with(prefix) ? 1 : 0;
  return n;
}

// Whether a captured line of `level` has exactly `text` as its message.
inline bool has_line(const LogCapture& logs, util::LogLevel level, std::string_view text) {
  for (const auto& line : logs.lines()) {
    if (line.level == level && line.message == text) return true;
  }
  return false;
}

// A migrated database in a temporary folder, with helpers to seed and inspect rows. `db()` lends one connection
// of the pool for the rest of the test.
class DatabaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    auto mgr =
        DatabaseManager::open((dir_ / "corvane_meetings.sqlite").string(), (dir_ / "corvane_meetings.db").string());
    ASSERT_TRUE(mgr) << mgr.error().text();
    pool_ = mgr->pool();
  }

  void TearDown() override {
    lease_ = PooledConnection();
    pool_.close();
  }

  Connection& db() {
    if (!lease_) {
      auto lease = pool_.acquire();
      EXPECT_TRUE(lease) << lease.error().text();
      if (lease) lease_ = std::move(*lease);
    }
    return lease_.get();
  }

  // Runs seed SQL; fails the test on error.
  void exec(const std::string& sql, const std::vector<Value>& params = {}) {
    auto r = db().execute(sql, params);
    ASSERT_TRUE(r) << r.error().text() << " in " << sql;
  }

  // The integer in the first column of the first row; -1 when there is none.
  std::int64_t count(const std::string& sql, const std::vector<Value>& params = {}) {
    auto row = db().query_optional<std::int64_t>(sql, params, [](Statement& s) { return s.get_int64(0); });
    EXPECT_TRUE(row) << (row ? "" : row.error().text());
    return row && *row ? **row : -1;
  }

  // The text in the first column of the first row.
  std::optional<std::string> text(const std::string& sql, const std::vector<Value>& params = {}) {
    auto row =
        db().query_optional<std::optional<std::string>>(sql, params, [](Statement& s) { return s.get_opt_text(0); });
    EXPECT_TRUE(row) << (row ? "" : row.error().text());
    return row && *row ? **row : std::nullopt;
  }

  static Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(Null{}); }
  static Value opt(std::optional<double> v) { return v ? Value(*v) : Value(Null{}); }
  static Value opt(std::optional<std::int64_t> v) { return v ? Value(*v) : Value(Null{}); }

  void add_meeting(const std::string& id, const std::string& title = "A meeting",
                   const std::optional<std::string>& folder = std::nullopt) {
    exec(
        "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, "
        "'2025-01-02T03:04:05+00:00', '2025-01-02T03:04:05+00:00', ?)",
        {id, title, opt(folder)});
  }

  void add_segment(const std::string& id, const std::string& meeting, const std::string& text,
                   std::optional<double> start = std::nullopt, const std::optional<std::string>& speaker = std::nullopt,
                   std::optional<std::int64_t> detected = std::nullopt,
                   std::optional<std::int64_t> assigned = std::nullopt, std::optional<double> end = std::nullopt) {
    exec(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker, "
        "detected_meeting_speaker_id, assigned_meeting_speaker_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, meeting, text, "00:00:0" + id.substr(0, 1), opt(start), opt(end), opt(speaker), opt(detected),
         opt(assigned)});
  }

  void add_speaker(std::int64_t id, const std::string& meeting, const std::optional<std::string>& key,
                   const std::string& label, std::int64_t order = 0,
                   std::optional<std::int64_t> profile = std::nullopt) {
    exec(
        "INSERT INTO meeting_speakers (id, meeting_id, source_cluster_key, display_order, placeholder_label, "
        "bound_profile_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'c', 'u')",
        {id, meeting, opt(key), order, label, opt(profile)});
  }

  TempDir tmp_{"corvane-db"};
  std::filesystem::path dir_;
  Pool pool_;
  PooledConnection lease_;
};

// Every row of `sql` on a raw connection, columns joined with '|', NULL as "NULL".
inline std::vector<std::string> raw_rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) row += '|';
      auto* t = sqlite3_column_text(st, i);
      row += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  return out;
}

inline void raw_exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << (err ? err : "?") << " in " << sql;
    sqlite3_free(err);
  }
}

// A raw connection for inspecting or preparing fixtures (no pool, no migrations).
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& p) {
    if (sqlite3_open_v2(p.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << p;
    }
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  ~RawDb() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }
  std::vector<std::string> rows(const std::string& sql) const { return raw_rows(db_, sql); }
  void exec(const std::string& sql) const { raw_exec(db_, sql); }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace corvane::database::db_testing
