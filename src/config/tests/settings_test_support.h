// Shared pieces of the settings-file tests: a fresh application-data folder per test (HOME and XDG_CONFIG_HOME
// pointed at a temporary folder), file helpers, golden files and a write limit.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "util/testing/file_size_limit.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::config::testing {

using util::testing::LogCapture;

class SettingsFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The application-data folder (not created).
  std::filesystem::path app_dir() const { return tmp_->app_data(); }
  std::filesystem::path file(std::string_view name) const { return app_dir() / std::string(name); }
  void write_file(std::string_view name, std::string_view text) const { util::testing::write_file(file(name), text); }
  std::string read_file(std::string_view name) const { return util::testing::read_file(file(name)); }
  bool exists(std::string_view name) const { return std::filesystem::exists(file(name)); }

  std::optional<util::testing::TempDir> tmp_;
  std::filesystem::path root_;
};

// The bytes of src/config/tests/golden/<name>.
std::string golden(std::string_view name);

using util::testing::FileSizeLimit;

}  // namespace corvane::config::testing
