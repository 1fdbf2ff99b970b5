// Shared pieces of the settings-file tests: a fresh application-data folder per test (HOME and XDG_CONFIG_HOME
// pointed at a temporary folder), file helpers, golden files and log capture.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

namespace corvane::config::testing {

class SettingsFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The application-data folder (not created).
  std::filesystem::path app_dir() const;
  std::filesystem::path file(std::string_view name) const { return app_dir() / std::string(name); }
  void write_file(std::string_view name, std::string_view text) const;
  std::string read_file(std::string_view name) const;
  bool exists(std::string_view name) const;

  std::filesystem::path root_;
};

// The bytes of src/config/tests/golden/<name>.
std::string golden(std::string_view name);

// Makes every write of this process beyond `bytes` into a regular file fail (EFBIG) while alive. Tests run as root,
// where permission bits do not stop writes, so this is how a folder that refuses new files is simulated.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long bytes);
  ~FileSizeLimit();

 private:
  unsigned long old_soft_;
  void (*old_handler_)(int);
};

// Records every log line while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  struct Line {
    util::LogLevel level;
    std::string message;
  };
  std::vector<Line> lines() const;
  size_t count_containing(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace corvane::config::testing
