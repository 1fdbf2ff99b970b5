// A temporary home for the onboarding, import and launch-repair tests: HOME and XDG_CONFIG_HOME point into a
// fresh folder (so our application-data folder and the free edition's are both inside it), a headless shell
// resolves our folder, and every log line is kept.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/app_paths.h"
#include "config/free_edition_paths.h"
#include "shell/headless/headless_shell.h"
#include "util/log.h"

namespace corvane::database::onboarding_testing {

// Every log line "<LEVEL> <message>" while it lives.
class LogTap {
 public:
  LogTap() {
    util::set_log_filter([](util::LogLevel, std::string_view) { return true; });
    util::set_log_sink([this](const util::LogRecord& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(util::level_name(r.level)) + " " + std::string(r.message));
    });
  }
  ~LogTap() {
    util::set_log_sink({});
    util::set_log_filter({});
  }
  bool has(std::string_view line) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  bool contains(std::string_view part) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class OnboardingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-onboard-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
    std::filesystem::create_directories(root_ / "home" / ".config");
    shell::ShellHooks hooks;
    hooks.app_data_dir = [] { return config::app_data_dir(); };
    shell_ = shell::HeadlessShell::build(std::move(hooks)).value();
  }
  void TearDown() override {
    shell_.reset();
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path app_dir() const { return config::app_data_dir().value(); }
  std::filesystem::path free_dir() const { return config::free_edition_app_data_dir().value(); }

  std::filesystem::path root_;
  std::unique_ptr<shell::HeadlessShell> shell_;
};

}  // namespace corvane::database::onboarding_testing
