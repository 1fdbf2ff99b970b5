// A migrated meetings database in a temporary folder, with helpers to seed rows directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "database/database_manager.h"
#include "database/pool.h"
#include "database/repository_sql.h"
#include "util/log.h"

namespace corvane::database::repo_testing {

// SetUp borrows one connection for the whole test and the helpers run on its raw handle. Code
// under test can use the same handle or take further connections from pool_.
class RepoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number and the process id keep test processes that run at the same time out of
    // each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-repo-" + std::to_string(std::random_device{}()) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto mgr =
        DatabaseManager::open((dir_ / "corvane_meetings.sqlite").string(), (dir_ / "corvane_meetings.db").string());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // db_.
    ASSERT_TRUE(mgr) << mgr.error().text();
    // mgr is local and gone after SetUp, so the fixture keeps its own Pool object.
    pool_ = mgr->pool();
    auto lease = pool_.acquire();
    ASSERT_TRUE(lease) << lease.error().text();
    lease_ = std::move(*lease);
    db_ = lease_.raw();
  }

  void TearDown() override {
    // The lease must go back first, because pool_.close() waits for lent connections and would not
    // return.
    lease_ = PooledConnection();
    pool_.close();
    std::error_code ec;
    // The overload with an error code does not throw, so a failed delete does not fail the test.
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs seed SQL; fails the test on error.
  void exec(const std::string& sql, const std::vector<repo_sql::Value>& params = {}) {
    auto r = repo_sql::execute(db_, sql, params);
    ASSERT_TRUE(r) << r.error() << " in " << sql;
  }

  // The SQL must name its result n, as in "SELECT count(*) AS n". A failed query or one without
  // rows gives -1, which no count can equal.
  std::int64_t count(const std::string& sql, const std::vector<repo_sql::Value>& params = {}) {
    auto rows = repo_sql::query<std::int64_t>(db_, sql, params, [](const repo_sql::Stmt& s) { return s.integer("n"); });
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    return rows && !rows->empty() ? rows->front() : -1;
  }

  // The SQL must name its result v. A NULL value and a query without rows both return nullopt, so
  // a test that needs to tell them apart should use count() too.
  std::optional<std::string> text(const std::string& sql, const std::vector<repo_sql::Value>& params = {}) {
    auto rows = repo_sql::query<std::optional<std::string>>(db_, sql, params,
                                                            [](const repo_sql::Stmt& s) { return s.opt_text("v"); });
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    return rows && !rows->empty() ? rows->front() : std::nullopt;
  }

  void add_meeting(const std::string& id, const std::string& title = "A meeting",
                   const std::optional<std::string>& folder = std::nullopt) {
    exec(
        "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, "
        "'2025-01-02T03:04:05+00:00', '2025-01-02T03:04:05+00:00', ?)",
        {id, title, repo_sql::opt(folder)});
  }

  // The meeting must be added first, since foreign keys are on. The timestamp is built from the
  // first character of the id: "3b" gives 00:00:03, and ids that share that character share the
  // timestamp. Note that end is the last argument, after the two speaker ids.
  void add_segment(const std::string& id, const std::string& meeting, const std::string& text,
                   std::optional<double> start = std::nullopt, const std::optional<std::string>& speaker = std::nullopt,
                   std::optional<std::int64_t> detected = std::nullopt,
                   std::optional<std::int64_t> assigned = std::nullopt, std::optional<double> end = std::nullopt) {
    exec(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker, "
        "detected_meeting_speaker_id, assigned_meeting_speaker_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, meeting, text, "00:00:0" + id.substr(0, 1), repo_sql::opt(start), repo_sql::opt(end),
         repo_sql::opt(speaker), repo_sql::opt(detected), repo_sql::opt(assigned)});
  }

  // The caller picks the id so that it can be passed to add_segment as detected or assigned. A key
  // may occur once per meeting, while speakers without a key can repeat. The times are plain
  // letters, not dates.
  void add_speaker(std::int64_t id, const std::string& meeting, const std::optional<std::string>& key,
                   const std::string& label, std::int64_t order = 0,
                   std::optional<std::int64_t> profile = std::nullopt) {
    exec(
        "INSERT INTO meeting_speakers (id, meeting_id, source_cluster_key, display_order, placeholder_label, "
        "bound_profile_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'c', 'u')",
        {id, meeting, repo_sql::opt(key), order, label, repo_sql::opt(profile)});
  }

  std::filesystem::path dir_;
  Pool pool_;
  PooledConnection lease_;
  // Borrowed from lease_, so it is valid only while the lease is held.
  sqlite3* db_ = nullptr;
};

// Collects log lines for the duration of a test.
struct LogCapture {
  using Lines = std::vector<std::pair<util::LogLevel, std::string>>;
  // The sink holds this pointer as well, so the list stays alive for as long as the sink does.
  std::shared_ptr<Lines> captured = std::make_shared<Lines>();
  // Refers into captured and so must be declared after it. A copied object would still refer to
  // the source's list, hence the deleted copies.
  const Lines& lines = *captured;
  LogCapture() {
    util::set_log_filter([](util::LogLevel, std::string_view) { return true; });
    util::set_log_sink(
        [sink = captured](const util::LogRecord& r) { sink->emplace_back(r.level, std::string(r.message)); });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    // Both hooks are cleared, not put back to earlier ones, so one capture must end before another
    // begins.
    util::set_log_sink({});
    util::set_log_filter({});
  }
  // The level and the whole message must match; a part of the text is not enough.
  bool has(util::LogLevel level, std::string_view text) const {
    for (const auto& [l, m] : lines) {
      if (l == level && m == text) return true;
    }
    return false;
  }
};

}  // namespace corvane::database::repo_testing
