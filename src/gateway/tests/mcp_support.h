// Support of the AI-client set-up tests: an isolated HOME and XDG_CONFIG_HOME, a PATH of the test's own folder
// (plus the system folders the fake programs need), a fake login shell that prints a chosen search path, the
// command-line client as a fake script beside a stand-in executable folder, short time limits, and a headless
// shell with the gateway commands and a real database.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/app_state.h"
#include "gateway/commands.h"
#include "gateway/lifecycle/config.h"
#include "gateway/mcp/helper.h"
#include "gateway/mcp/processes.h"
#include "gateway/lifecycle/schema.h"
#include "util/testing/answer_schema.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway::testing {

// Writes an executable /bin/sh script.
inline std::filesystem::path write_script(const std::filesystem::path& file, const std::string& body) {
  util::testing::write_file(file, "#!/bin/sh\n" + body + "\n");
  ::chmod(file.c_str(), 0755);
  return file;
}

class McpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", bin().string() + ":/usr/bin:/bin").set("SHELL", login_shell().string()).unset("TARGET");
    login_shell_prints("");
    write_script(helper_dir() / "corvane-zyle", "exit 0");
    mcp::set_helper_folder(helper_dir());
    mcp::set_limits({.cli = std::chrono::seconds(20), .probe = std::chrono::seconds(20),
                     .login_shell = std::chrono::seconds(20)});
    mcp::reset_login_shell_paths();

    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : gateway_commands()) ASSERT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    const auto app_data = tmp_.app_data();
    hooks.app_data_dir = [app_data] { return util::Result<std::filesystem::path>(app_data); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
  }
  void TearDown() override {
    if (shell_) {
      EXPECT_EVENTS_MATCH_SCHEMAS(shell_->events());
    }
    shell_.reset();
    if (state_) state_->database_manager.pool().close();
    mcp::set_helper_folder(std::nullopt);
    mcp::set_limits({});
    mcp::reset_login_shell_paths();
  }

  void open_database() {
    auto manager = database::DatabaseManager::open((tmp_.path() / "corvane_meetings.sqlite").string(),
                                                   (tmp_.path() / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    ASSERT_TRUE(ensure_gateway_schema(pool()));
    shell_->state().manage(state_);
  }
  const database::Pool& pool() { return state_->database_manager.pool(); }

  void set_config(bool enabled, std::uint16_t port = 8420) {
    GatewayConfig config;
    config.enabled = enabled;
    config.port = port;
    ASSERT_TRUE(write_gateway_config(config));
  }

  std::filesystem::path bin() const { return tmp_.path() / "bin"; }
  std::filesystem::path helper_dir() const { return tmp_.path() / "exe"; }
  std::filesystem::path login_shell() const { return tmp_.path() / "shell" / "login"; }
  std::filesystem::path home() const { return tmp_.home(); }
  std::filesystem::path config_home() const { return tmp_.config_home(); }
  std::filesystem::path token_file(std::string_view client) const {
    return tmp_.app_data() / "mcp-tokens" / std::string(client);
  }
  void login_shell_prints(const std::string& search_path) {
    write_script(login_shell(), "printf '%s' '" + search_path + "'");
  }

  shell::InvokeOutcome invoke(const std::string& command, util::OrderedJson args = util::OrderedJson::object()) {
    auto outcome = shell_->invoke(command, std::move(args));
    if (outcome && util::testing::has_answer_schema(command)) {
      EXPECT_ANSWER_MATCHES_SCHEMA(command, *outcome);
    }
    return outcome;
  }
  static util::OrderedJson client_args(std::string id) { return {{"clientId", std::move(id)}}; }
  static util::OrderedJson install_args(std::string id, util::OrderedJson grant) {
    return {{"clientId", std::move(id)}, {"grant", std::move(grant)}};
  }

  std::vector<std::string> column(const std::string& sql, std::vector<database::Value> params = {}) {
    auto c = pool().acquire();
    auto rows = (*c)->query<std::string>(sql, params, [](const database::Statement& s) -> database::DbResult<std::string> {
      auto null = s.is_null(0);
      if (null && *null) return std::string("NULL");
      return s.get_text(0);
    });
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<std::string>{};
  }
  std::size_t events_named(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : shell_->events()) n += e.event == name ? 1 : 0;
    return n;
  }

  util::testing::TempDir tmp_{"cz-mcp", util::testing::TempDir::Home::Isolate};
  util::testing::ScopedEnv env_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
};

}  // namespace corvane::gateway::testing
