// Support of the lifecycle tests: the built program, captured log lines, a private set of user folders and a
// bounded wait for what the program does on its other threads.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/neighbours.h"
#include "app/run_events.h"
#include "app/setup_sequence.h"
#include "database/database_manager.h"
#include "llm/client.h"
#include "notifications/manager.h"
#include "shell/headless/headless_shell.h"
#include "shell/state.h"
#include "util/log.h"
#include "util/process.h"

namespace corvane::app::lifecycle_testing {

// The program this build made, which the lifecycle tests start.
inline const std::string PROGRAM = CORVANE_BINARY_DIR "/src/CorvaneZyle";

// Captures every record's message while alive; restores the default sink after.
class LogCapture {
 public:
  LogCapture() {
    util::set_log_filter([](util::LogLevel, std::string_view) { return true; });
    util::set_log_sink([this](const util::LogRecord& r) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(r.message);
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
  bool has(std::string_view text) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::size_t count(std::string_view text) const {
    auto all = lines();
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR pointed at fresh temp folders; DISPLAY unset.
class TempUserFolders {
 public:
  explicit TempUserFolders(const std::string& name) {
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("corvane_lifecycle_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    for (auto sub : {"home", "config", "run"}) std::filesystem::create_directories(root_ / sub);
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  ~TempUserFolders() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root() const { return root_; }
  std::filesystem::path app_data() const { return root_ / "config" / "com.corvane.zyle"; }
  std::filesystem::path runtime() const { return root_ / "run"; }

 private:
  std::filesystem::path root_;
};

// Ends a started program with the quit signal and expects a clean exit within 30 s.
inline void stop(util::ChildGuard& child) {
  ::kill(child.pid(), SIGTERM);
  auto status = child.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited());
  EXPECT_EQ(status->code(), 0);
}

// Polls `done` every 10 ms until it holds or about 30 s passed (the program's start-up steps run on other
// threads); answers whether it held.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// A helper manager running `program` (a test script) as its helper, put in the process-wide slot.
inline std::shared_ptr<llm::SidecarManager> put_sidecar(const std::filesystem::path& program) {
  auto manager = llm::SidecarManager::create(nullptr, {}, llm::HelperSearch{.helper_env = program.string()});
  if (!manager || !(*manager)->spawn(program.parent_path() / "model.gguf")) return nullptr;
  std::lock_guard lock(llm::sidecar_manager_slot().mutex);
  llm::sidecar_manager_slot().manager = *manager;
  return *manager;
}

// The meetings database of an app-data folder, opened as the start-up opens it.
inline util::Result<database::DatabaseManager> open_app_database(const std::filesystem::path& app_data) {
  auto mgr = database::DatabaseManager::open((app_data / database::DATABASE_FILE_NAME).string(),
                                             (app_data / database::LEGACY_DATABASE_FILE_NAME).string());
  if (!mgr) return util::fail(mgr.error().text());
  return std::move(*mgr);
}

// A headless launch on `app_data`: the whole start-up sequence, with an empty notification slot to fill.
inline std::unique_ptr<shell::HeadlessShell> headless_launch(const std::filesystem::path& app_data,
                                                             Neighbours& neighbours, RunEvents& events) {
  shell::ShellHooks hooks;
  hooks.app_data_dir = [app_data]() -> util::Result<std::filesystem::path> { return app_data; };
  hooks.state = std::make_shared<shell::StateRegistry>();
  hooks.state->manage_new<notifications::NotificationManagerState>();
  hooks.setup = [&neighbours, &events](shell::Shell& s) { return run_setup(s, neighbours, events); };
  auto built = shell::HeadlessShell::build(std::move(hooks));
  EXPECT_TRUE(built) << built.error();
  return built ? std::move(*built) : nullptr;
}

}  // namespace corvane::app::lifecycle_testing
