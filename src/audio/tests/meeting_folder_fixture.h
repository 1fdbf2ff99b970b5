// A recordings root and a migrated meetings database in a fresh temporary folder, with HOME and XDG_CONFIG_HOME
// pointed inside it, plus small file and log helpers for the meeting-folder tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "database/database_manager.h"
#include "database/pool.h"
#include "database/secret_sealing.h"
#include "util/log.h"

namespace corvane::audio::testing {

// Each test gets its own folder and database. SetUp moves the environment into the folder before
// it opens the database, and TearDown undoes the setup in reverse: pool, sealer, then files.
class MeetingFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a mutable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-audio-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base_ / "config").c_str(), 1);
    root_ = base_ / "recordings";
    std::filesystem::create_directories(root_);
    // Installed before the database is opened; TearDown removes it so that it does not carry over
    // into the next test.
    database::install_default_sealer(
        std::make_shared<database::SecretSealer>(std::make_shared<database::MemoryCredentialStore>()));
    auto manager = database::DatabaseManager::open((base_ / "corvane_meetings.sqlite").string(),
                                                   (base_ / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    pool_ = manager->pool();
  }

  void TearDown() override {
    // Closed first, so that the database files are no longer in use when their folder is deleted.
    pool_.close();
    database::install_default_sealer(nullptr);
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // A failed statement marks the test as failed but returns only from this helper; the caller runs
  // on.
  void exec(std::string_view sql, std::initializer_list<database::Value> params = {}) {
    auto done = pool_.execute(sql, params);
    ASSERT_TRUE(done) << done.error().text();
  }

  // An absent value is stored as SQL NULL, not as empty text.
  static database::Value opt(const std::optional<std::string>& v) {
    return v ? database::Value(*v) : database::Value(database::Null{});
  }

  void add_meeting(const std::string& id, const std::optional<std::string>& folder_path) {
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, 'Weekly sync', "
         "'2025-01-02T03:04:05+00:00', '2025-01-02T03:04:05+00:00', ?)",
         {database::Value(id), opt(folder_path)});
  }

  // A meeting whose folder (relative to the root) exists.
  std::filesystem::path add_meeting_folder(const std::string& id, const std::string& relative) {
    // The row keeps the relative path, while the caller gets the full one.
    add_meeting(id, relative);
    std::filesystem::create_directories(root_ / relative);
    return root_ / relative;
  }

  // Used by plain tests too.
 public:
  // Creates missing parent folders and replaces an existing file.
  static void write(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string.
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 protected:
  std::filesystem::path base_;
  std::filesystem::path root_;
  database::Pool pool_;
};

// Records every log line while alive.
class LogLines {
 public:
  LogLines() {
    util::set_log_filter([](util::LogLevel, std::string_view) { return true; });
    // The sink holds a pointer to this object, so the destructor has to remove it before the
    // members go away.
    util::set_log_sink([this](const util::LogRecord& r) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(r.level, std::string(r.message));
    });
  }
  ~LogLines() {
    util::set_log_sink({});
    util::set_log_filter({});
  }
  // Matches the level and the whole message, not a part of it.
  bool has(util::LogLevel level, std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& [l, m] : lines_) {
      if (l == level && m == text) return true;
    }
    return false;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  // Guards the lines against threads that log while a test reads; mutable so that the const
  // readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<util::LogLevel, std::string>> lines_;
};

}  // namespace corvane::audio::testing
