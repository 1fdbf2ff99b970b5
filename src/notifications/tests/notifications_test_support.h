// Support of the notification tests: a private HOME and XDG_CONFIG_HOME, a headless shell answering the
// notification commands with the manager slot registered empty, the recording toast module reset, a log capture,
// and helpers that run a task to its end and read or write notifications.json.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "notifications/commands.h"
#include "notifications/manager.h"
#include "notifications/settings.h"
#include "notifications/testing/recording_toast_module.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::notifications::testing {

namespace fs = std::filesystem;

// Runs a task on the shell's runtime and waits for its result.
template <class T, class F>
T run_task(shell::Shell& shell, F make) {
  std::promise<T> done;
  auto future = done.get_future();
  shell.runtime().spawn_task([&done, make]() -> shell::Task<void> {
    auto pending = make();
    done.set_value(co_await std::move(pending));
  });
  return future.get();
}

inline std::string golden(std::string_view name) {
  return util::testing::read_file(fs::path(CORVANE_SOURCE_DIR) / "src/notifications/tests/golden" / std::string(name));
}

class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_toast_module();
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : notification_commands()) ASSERT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    hooks.app_data_dir = [dir = tmp_.app_data()] { return util::Result<fs::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    hooks.state = std::make_shared<shell::StateRegistry>();
    hooks.state->manage_new<NotificationManagerState>();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
  }
  void TearDown() override {
    shell_.reset();
    reset_toast_module();
  }

  fs::path file() const { return tmp_.config_home() / "corvane" / "notifications.json"; }
  void write_settings(const NotificationSettings& settings) { util::testing::write_file(file(), settings_file_text(settings)); }
  NotificationSettings file_settings() const {
    auto read = settings_from_text(util::testing::read_file(file()));
    EXPECT_TRUE(read) << read.error();
    return read.value_or(NotificationSettings{});
  }

  std::shared_ptr<NotificationManagerState> slot() { return shell_->state().try_get<NotificationManagerState>(); }
  std::shared_ptr<NotificationManager> stored_manager() {
    auto s = slot();
    auto guard = s->lock.blocking_read();
    return s->manager;
  }

  // A created manager (not initialised, not stored).
  std::shared_ptr<NotificationManager> create_manager() {
    auto made = run_task<util::Result<std::shared_ptr<NotificationManager>>>(
        *shell_, [this] { return NotificationManager::create(*shell_); });
    EXPECT_TRUE(made) << made.error();
    return made.value_or(nullptr);
  }

  shell::InvokeOutcome call(const std::string& command, util::OrderedJson args = util::OrderedJson::object()) {
    return shell_->invoke(command, std::move(args));
  }

  util::testing::TempDir tmp_{"cz-notify", util::testing::TempDir::Home::Isolate};
  util::testing::LogCapture logs_;
  std::unique_ptr<shell::HeadlessShell> shell_;
};

}  // namespace corvane::notifications::testing
