// Helpers shared by the database tests: temp folders and small readers over raw SQLite.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::database::db_testing {

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-db-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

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
  ~RawDb() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }
  std::vector<std::string> rows(const std::string& sql) const { return raw_rows(db_, sql); }
  void exec(const std::string& sql) const { raw_exec(db_, sql); }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace corvane::database::db_testing

#include <mutex>

#include "util/log.h"

namespace corvane::database::db_testing {

// Captures every log line for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    util::set_log_filter([](util::LogLevel, std::string_view) { return true; });
    util::set_log_sink([this](const util::LogRecord& r) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(std::string(util::level_name(r.level)) + " " + std::string(r.message));
    });
  }
  ~LogCapture() {
    util::set_log_sink({});
    util::set_log_filter({});
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines that start with "<LEVEL> <prefix>".
  int count(std::string_view level_and_prefix) const {
    int n = 0;
    for (const auto& l : lines()) n += l.starts_with(level_and_prefix) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::database::db_testing
