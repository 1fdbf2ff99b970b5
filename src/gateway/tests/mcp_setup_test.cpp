// Setting AI clients up: install, grant, uninstall, the launch refresh and the host's methods, over real files,
// a real database and fake client tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <sstream>

#include "gateway/host.h"
#include "gateway/mcp/operations.h"
#include "gateway/tests/gateway_test_support.h"
#include "gateway/tests/mcp_support.h"
#include "util/testing/log_capture.h"

namespace corvane::gateway::testing {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class McpSetupTest : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    open_database();
  }
  std::filesystem::path cursor_file() const { return home() / ".cursor" / "mcp.json"; }
  void install_ok(const std::string& client, util::OrderedJson grant) {
    auto answer = invoke("mcp_install", install_args(client, std::move(grant)));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
  }
  std::string install_error(const std::string& client, util::OrderedJson grant = util::OrderedJson::object()) {
    auto answer = invoke("mcp_install", install_args(client, std::move(grant)));
    EXPECT_FALSE(answer);
    return answer ? std::string() : answer.error().get<std::string>();
  }
  std::vector<std::string> live_tokens(const std::string& client) {
    return column("SELECT id FROM gateway_tokens WHERE client_name = ? AND is_revoked = 0", {"mcp:" + client});
  }
  util::OrderedJson grant_of(const std::string& client) {
    auto answer = invoke("mcp_client_grant", client_args(client));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : util::OrderedJson("failed");
  }
  // A fake client tool recording each run's arguments on one line of `log`; `body` decides its end.
  std::filesystem::path fake_tool(const std::string& name, const std::string& body = "exit 0") {
    return write_script(bin() / name, "printf '%s\\n' \"$*\" >> '" + tool_log(name).string() + "'\n" + body);
  }
  std::filesystem::path tool_log(const std::string& name) const { return tmp_.path() / (name + ".log"); }
  std::vector<std::string> tool_runs(const std::string& name) {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(tool_log(name))) return lines;
    std::istringstream in(util::testing::read_file(tool_log(name)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(McpSetupTest, InstallingCursorWritesTheEntryAndAnOwnerOnlyToken) {
  set_config(false);  // set-up works while the gateway is off
  install_ok("cursor", {{"record", true}});

  const std::string golden = util::testing::read_file(std::filesystem::path(CORVANE_SOURCE_DIR) /
                                                      "src/gateway/tests/golden/mcp_cursor_install.json");
  EXPECT_EQ(util::testing::read_file(cursor_file()),
            replace_all(replace_all(golden, "@APP_DATA@", tmp_.app_data().string()), "@EXE_DIR@", helper_dir().string()));
  const std::string token = util::testing::read_file(token_file("cursor"));
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(mode_of(token_file("cursor")), 0600u);
  EXPECT_EQ(mode_of(token_file("cursor").parent_path()), 0700u);

  EXPECT_EQ(column("SELECT scopes || '|' || consumer_id || '|' || reach FROM gateway_tokens WHERE client_name = 'mcp:cursor'"),
            std::vector<std::string>{"read,record|mcp-mcp:cursor|computer"});
  EXPECT_EQ(column("SELECT CAST(CAST(ROUND(julianday(expires_at) - julianday(created_at)) AS INTEGER) AS TEXT) FROM gateway_tokens"),
            std::vector<std::string>{"90"});
  EXPECT_EQ(column("SELECT kind || '|' || name || '|' || enabled FROM gateway_consumers WHERE id = 'mcp-mcp:cursor'"),
            std::vector<std::string>{"assistant|mcp:cursor|0"});
  EXPECT_EQ(events_named(CONSUMERS_CHANGED_EVENT), 1u);
  EXPECT_EQ(grant_of("cursor").dump(), R"({"read":true,"record":true,"write":false,"delete":false})");
}

TEST_F(McpSetupTest, JsonFilesKeepOtherServersAndRefuseTheWrongShapeUntouched) {
  util::testing::write_file(cursor_file(), R"({"z": 1, "mcpServers": {"other": {"command": "o", "b": 2, "a": 1}}})");
  ::chmod(cursor_file().c_str(), 0640);
  install_ok("cursor", util::OrderedJson::object());
  auto root = util::Json::parse(util::testing::read_file(cursor_file()));
  EXPECT_EQ(root["mcpServers"]["other"], util::Json::parse(R"({"a": 1, "b": 2, "command": "o"})"));
  EXPECT_EQ(root["z"], 1);
  EXPECT_TRUE(root["mcpServers"].contains("corvane"));
  EXPECT_EQ(mode_of(cursor_file()), 0640u);  // a replaced file keeps its mode

  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {Case{R"({"mcpServers": [1]})", "mcpServers is not a JSON object"},
                        Case{"[1, 2]", "config root is not a JSON object"}}) {
    util::testing::write_file(cursor_file(), c.text);
    EXPECT_EQ(install_error("cursor"), c.error);
    EXPECT_EQ(util::testing::read_file(cursor_file()), c.text);
  }

  // VS Code keeps its servers under "servers"; a config reached through a link stays a link.
  const auto real = tmp_.path() / "elsewhere" / "mcp.json";
  util::testing::write_file(real, "{}");
  const auto vs_code = config_home() / "Code" / "User" / "mcp.json";
  std::filesystem::create_directories(vs_code.parent_path());
  std::filesystem::create_symlink(real, vs_code);
  install_ok("vs-code", util::OrderedJson::object());
  EXPECT_TRUE(std::filesystem::is_symlink(vs_code));
  EXPECT_TRUE(util::Json::parse(util::testing::read_file(real))["servers"].contains("corvane"));
}

TEST_F(McpSetupTest, ReinstallingLeavesOneLiveTokenAndDropsTheOldOnesWebhooks) {
  install_ok("cursor", {{"record", true}, {"write", true}});
  const auto first = live_tokens("cursor");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(pool().execute("INSERT INTO webhook_subscriptions (id, owner_token_id, url, events, delivery_mode, "
                             "hmac_secret, created_at) VALUES ('w1', ?, 'u', 'e', 'm', 's', 'x')",
                             {database::Value(first[0])}));
  install_ok("cursor", util::OrderedJson::object());
  const auto second = live_tokens("cursor");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(column("SELECT id FROM webhook_subscriptions"), std::vector<std::string>{});
  EXPECT_EQ(grant_of("cursor").dump(), R"({"read":true,"record":false,"write":false,"delete":false})");
}

TEST_F(McpSetupTest, ClaudeCodeWhoseFirstAddIsRefusedIsRemovedAndAddedAgain) {
  fake_tool("claude", "if [ \"$2\" = add ] && [ ! -e '" + (tmp_.path() / "added").string() + "' ]; then : > '" +
                          (tmp_.path() / "added").string() + "'; echo 'already exists' >&2; exit 1; fi; exit 0");
  install_ok("claude-code", util::OrderedJson::object());
  const std::string tail = "-- " + (helper_dir() / "corvane-zyle").string() +
                           " mcp --server http://127.0.0.1:8420 --token-file " + token_file("claude-code").string();
  EXPECT_EQ(tool_runs("claude"), (std::vector<std::string>{"mcp add corvane -s user " + tail,
                                                           "mcp remove corvane -s user",
                                                           "mcp add corvane -s user " + tail}));
  // Codex without its tool: the entry cannot be written, the new token stays.
  EXPECT_EQ(install_error("codex"), "cannot find the codex CLI");
  EXPECT_EQ(live_tokens("codex").size(), 1u);
}

TEST_F(McpSetupTest, RefusalsBeforeAnyToken) {
  EXPECT_EQ(install_error("Cursor"), "unknown MCP client: Cursor");
  EXPECT_EQ(events_named(CONSUMERS_CHANGED_EVENT), 0u);

  std::filesystem::remove(helper_dir() / "corvane-zyle");
  EXPECT_EQ(install_error("cursor"),
            "the bundled MCP helper (corvane-zyle) was not found next to the app; the packaged build may be incomplete");
  write_script(helper_dir() / "corvane-zyle-x86_64-test-linux", "exit 2");
  env_.set("TARGET", "x86_64-test-linux");
  EXPECT_EQ(install_error("cursor"),
            "the bundled MCP helper could not start (non-zero exit); the packaged build may be incomplete");
  env_.unset("TARGET");
  write_script(helper_dir() / "corvane-zyle", "exit 0");

  install_ok("windsurf", util::OrderedJson::object());
  ASSERT_TRUE(pool().execute("UPDATE gateway_consumers SET revoked_at = 'x' WHERE id = 'mcp-mcp:windsurf'"));
  EXPECT_EQ(install_error("windsurf"),
            "This assistant was revoked in Settings > Integrations. A revoke is final, so it cannot be reconnected.");
  EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM gateway_tokens"), std::vector<std::string>{"1"});
  EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM gateway_consumers WHERE id LIKE 'mcp-%'"), std::vector<std::string>{"1"});
  EXPECT_EQ(events_named(CONSUMERS_CHANGED_EVENT), 4u);  // every outcome after the id and state checks
  EXPECT_FALSE(std::filesystem::exists(cursor_file()));
}

TEST_F(McpSetupTest, GrantsFollowTheLiveToken) {
  EXPECT_TRUE(grant_of("cursor").is_null());
  install_ok("cursor", {{"write", true}, {"delete", true}});
  EXPECT_EQ(grant_of("cursor").dump(), R"({"read":true,"record":false,"write":true,"delete":true})");
  // White space around the token does not matter; a revoked or expired one is no grant.
  util::testing::write_file(token_file("cursor"), "\n " + util::testing::read_file(token_file("cursor")) + " \n");
  EXPECT_FALSE(grant_of("cursor").is_null());
  ASSERT_TRUE(pool().execute("UPDATE gateway_tokens SET expires_at = '2000-01-01T00:00:00+00:00'"));
  EXPECT_TRUE(grant_of("cursor").is_null());

  install_ok("cursor", {true, true});  // the array form: read, record
  EXPECT_EQ(grant_of("cursor").dump(), R"({"read":true,"record":true,"write":false,"delete":false})");
  auto bad = invoke("mcp_install", install_args("cursor", {{"record", "yes"}}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().get<std::string>().find("invalid type: string, expected a boolean"), std::string::npos)
      << bad.error();

  ASSERT_TRUE(invoke("mcp_uninstall", client_args("cursor")));
  EXPECT_TRUE(grant_of("cursor").is_null());
}

TEST_F(McpSetupTest, UninstallRemovesTheEntryRevokesAndTouchesOnlyWhatExists) {
  // Cursor without a file: success and nothing made.
  ASSERT_TRUE(invoke("mcp_uninstall", client_args("cursor")));
  EXPECT_FALSE(std::filesystem::exists(home() / ".cursor"));

  install_ok("cursor", util::OrderedJson::object());
  ASSERT_TRUE(invoke("mcp_uninstall", client_args("cursor")));
  EXPECT_EQ(util::testing::read_file(cursor_file()), "{\n  \"mcpServers\": {}\n}");
  EXPECT_FALSE(std::filesystem::exists(token_file("cursor")));
  EXPECT_TRUE(live_tokens("cursor").empty());
  EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM gateway_consumers WHERE id = 'mcp-mcp:cursor'"), std::vector<std::string>{"1"});

  // Codex whose file shows no entry: its tool never runs.
  fake_tool("codex");
  util::testing::write_file(home() / ".codex" / "config.toml", "[mcp_servers.corvane.env]\n");
  ASSERT_TRUE(invoke("mcp_uninstall", client_args("codex")));
  EXPECT_TRUE(tool_runs("codex").empty());
  util::testing::write_file(home() / ".codex" / "config.toml", "[mcp_servers.corvane]\n");
  ASSERT_TRUE(invoke("mcp_uninstall", client_args("codex")));
  EXPECT_EQ(tool_runs("codex"), std::vector<std::string>{"mcp remove corvane"});
}

TEST_F(McpSetupTest, UninstallWithoutAHomeStillRevokes) {
  install_ok("cursor", util::OrderedJson::object());
  env_.unset("HOME");
  auto answer = invoke("mcp_uninstall", client_args("cursor"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().get<std::string>(),
            "Access revoked, but the client configuration could not be removed: cannot resolve the home directory: "
            "HOME is not set");
  EXPECT_TRUE(live_tokens("cursor").empty());
  EXPECT_EQ(events_named(CONSUMERS_CHANGED_EVENT), 2u);
}

TEST_F(McpSetupTest, ConcurrentInstallsOfOneClientLeaveTheLiveTokenInTheFile) {
  std::vector<std::future<shell::InvokeOutcome>> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(shell_->invoke_async("mcp_install", shell::InvokeBody(install_args("cursor", {{"record", i % 2 == 0}}))));
  }
  for (auto& r : running) ASSERT_TRUE(r.get());
  ASSERT_EQ(live_tokens("cursor").size(), 1u);
  EXPECT_FALSE(grant_of("cursor").is_null());  // the file holds the one live token
}

class McpRefreshTest : public McpTest {
 protected:
  std::filesystem::path cursor_file() const { return home() / ".cursor" / "mcp.json"; }
  std::string entry_text(const std::string& command, std::uint16_t port, const std::string& token) {
    return util::to_pretty(util::Json{{"mcpServers", {{"corvane", mcp::server_entry(command, token, port)}}}});
  }
  std::string command() const { return (helper_dir() / "corvane-zyle").string(); }
};

TEST_F(McpRefreshTest, EntriesFollowThePortAndCommandKeepingTheirTokenFile) {
  const std::string stale = entry_text("/old/corvane-zyle", 8420, "/my/token");
  util::testing::write_file(cursor_file(), stale);
  util::testing::write_file(home() / ".claude.json", R"({"mcpServers": {"corvane": {"args": [], "command": "/old"}}})");
  set_config(false, 8500);
  mcp::refresh_install_on_launch();
  EXPECT_EQ(util::testing::read_file(cursor_file()), stale);  // Integrations off: untouched

  set_config(true, 8500);
  mcp::refresh_install_on_launch();
  EXPECT_EQ(util::testing::read_file(cursor_file()), entry_text(command(), 8500, "/my/token"));
  EXPECT_EQ(util::testing::read_file(home() / ".claude.json"), R"({"mcpServers": {"corvane": {"args": [], "command": "/old"}}})");
  EXPECT_FALSE(std::filesystem::exists(home() / ".codeium"));  // nothing is created

  // An equal entry written in another order is not rewritten; an extra member makes it differ.
  const std::string reordered = R"({"mcpServers":{"corvane":{"command":")" + command() +
                                R"(","args":["mcp","--server","http://127.0.0.1:8500","--token-file","/t"]}}})";
  util::testing::write_file(cursor_file(), reordered);
  mcp::refresh_install_on_launch();
  EXPECT_EQ(util::testing::read_file(cursor_file()), reordered);
  auto with_env = util::Json::parse(reordered);
  with_env["mcpServers"]["corvane"]["env"] = {{"A", "1"}};
  util::testing::write_file(cursor_file(), with_env.dump());
  mcp::refresh_install_on_launch();
  EXPECT_EQ(util::testing::read_file(cursor_file()), entry_text(command(), 8500, "/t"));

  // No token file in the entry, or invalid JSON: left alone.
  for (const std::string& text : {std::string(R"({"mcpServers":{"corvane":{"args":["mcp"]}}})"), std::string("{bad")}) {
    util::testing::write_file(cursor_file(), text);
    mcp::refresh_install_on_launch();
    EXPECT_EQ(util::testing::read_file(cursor_file()), text);
  }
}

TEST_F(McpSetupTest, TheSnapshotSeesTheDetectedClientOfAnAssistant) {
  set_config(true);
  install_ok("cursor", util::OrderedJson::object());
  mcp::register_client_detection(*shell_);
  auto snapshot = invoke("get_integrations_snapshot");
  ASSERT_TRUE(snapshot) << snapshot.error();
  util::OrderedJson config;
  for (const auto& consumer : (*snapshot)["consumers"]) {
    if (consumer["id"] == "mcp-mcp:cursor") config = consumer["clientConfig"];
  }
  ASSERT_TRUE(config.is_object()) << snapshot->dump();
  EXPECT_EQ(config["entryPresent"], true);
  EXPECT_EQ(config["supported"], true);
}

TEST_F(McpSetupTest, TheHostAnswersFailuresAsInternalErrors) {
  RealHost host(*shell_, nullptr);
  auto unknown = run_task(shell_->runtime(), [&] { return host.mcp_install("x", mcp::McpGrant{}); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), GatewayError::internal("unknown MCP client: x"));
  {
    util::testing::LogCapture logs;
    EXPECT_EQ(error_detail(unknown.error()).status, http::status::internal_server_error);
    (void)to_response(unknown.error());
    EXPECT_EQ(logs.count_containing("unknown MCP client: x"), 1u);
  }
  auto grant = run_task(shell_->runtime(), [&] { return host.mcp_client_grant("x"); });
  EXPECT_EQ(grant.error(), GatewayError::internal("unknown MCP client: x"));

  set_config(true);
  auto detected = run_task(shell_->runtime(), [&] { return host.mcp_detect_clients(); });
  ASSERT_TRUE(detected);
  EXPECT_EQ(detected->size(), 6u);
  auto installed = run_task(shell_->runtime(), [&] { return host.mcp_install("cursor", mcp::McpGrant{}); });
  EXPECT_TRUE(installed);
  auto removed = run_task(shell_->runtime(), [&] { return host.mcp_uninstall("cursor"); });
  EXPECT_TRUE(removed);
}

}  // namespace
}  // namespace corvane::gateway::testing
