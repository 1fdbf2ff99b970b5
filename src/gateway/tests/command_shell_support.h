// Test support: a headless shell that answers the gateway's commands through the dispatcher, and registers the
// application's database state (a real SQLite file with the gateway's tables) when a test asks for it. The shell
// ends before the pool closes, so no task of a command outlives its database. Every event the page hears that the
// commands sent must have the payload its schema gives the page.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "database/app_state.h"
#include "gateway/lifecycle/schema.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/answer_schema.h"

namespace corvane::gateway::testing {

class CommandShell {
 public:
  CommandShell(std::filesystem::path folder, std::vector<shell::CommandEntry> commands,
               shell::HeadlessOptions options = {})
      : folder_(std::move(folder)) {
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : commands) EXPECT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    hooks.app_data_dir = [dir = folder_ / "app"] { return util::Result<std::filesystem::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks), std::move(options));
    EXPECT_TRUE(built) << built.error();
    if (built) shell_ = std::move(*built);
  }
  CommandShell(const CommandShell&) = delete;
  CommandShell& operator=(const CommandShell&) = delete;
  ~CommandShell() {
    if (shell_) {
      EXPECT_EVENTS_MATCH_SCHEMAS(shell_->events());
    }
    shell_.reset();
    if (state_) state_->database_manager.pool().close();
  }

  shell::HeadlessShell& operator*() { return *shell_; }
  shell::HeadlessShell* operator->() { return shell_.get(); }

  // Opens the database, makes the gateway's tables and registers the state; answers its pool.
  const database::Pool& open_database() {
    auto manager = database::DatabaseManager::open((folder_ / "corvane_meetings.sqlite").string(),
                                                   (folder_ / "corvane_meetings.db").string());
    EXPECT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    EXPECT_TRUE(ensure_gateway_schema(state_->database_manager.pool()));
    shell_->state().manage(state_);
    return state_->database_manager.pool();
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
};

}  // namespace corvane::gateway::testing
