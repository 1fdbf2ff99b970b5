// Detection of the AI clients: the entry readers, the tool search with the login shell, the child runners and
// the mcp_detect_clients command.
#include <gtest/gtest.h>

#include "gateway/mcp/detect.h"
#include "gateway/mcp/entry.h"
#include "gateway/mcp/processes.h"
#include "gateway/tests/mcp_support.h"
#include "gateway/tests/sent_events.h"

namespace corvane::gateway::testing {
namespace {

using mcp::ClientId;

TEST(McpClients, IdsMatchByteForByte) {
  EXPECT_EQ(mcp::from_id("vs-code"), ClientId::VsCode);
  EXPECT_EQ(mcp::from_id("claude-desktop"), ClientId::ClaudeDesktop);
  for (const char* other : {"Cursor", "cursor ", "", "vscode"}) EXPECT_EQ(mcp::from_id(other), std::nullopt) << other;
}

TEST(McpEntry, StatusIsReadFromTheGroupsCorvaneMember) {
  struct Case {
    const char* json;
    mcp::EntryStatus status;
  };
  const std::vector<Case> cases{
      {R"({})", {}},
      {R"({"mcpServers": []})", {}},
      {R"({"mcpServers": {"other": {}}})", {}},
      {R"({"mcpServers": {"corvane": null}})", {std::nullopt, true}},
      {R"({"mcpServers": {"corvane": {"args": ["mcp", "--token-file"]}}})", {std::nullopt, true}},
      {R"({"mcpServers": {"corvane": {"args": ["--token-file", 7]}}})", {std::nullopt, true}},
      {R"({"mcpServers": {"corvane": {"args": ["--token-file", "/a", "--token-file", "/b"]}}})", {"/a", true}},
      {R"({"servers": {"corvane": {"args": ["--token-file", "/a"]}}})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::read_status_keyed(util::Json::parse(c.json), "mcpServers"), c.status) << c.json;
  }
}

TEST(McpEntry, ToolFilesShowTheEntryOnlyInTheirOwnForm) {
  struct Case {
    const char* text;
    ClientId client;
    bool present;
  };
  const std::vector<Case> cases{
      {"[model]\nx = 1\n  [mcp_servers.corvane]  \ncommand = \"c\"\n", ClientId::Codex, true},
      {"[mcp_servers.corvane.env]\nA = \"1\"\n", ClientId::Codex, false},
      {"[mcp_servers.\"corvane\"]\n", ClientId::Codex, false},
      {"# [mcp_servers.corvane]\n", ClientId::Codex, false},
      {R"({"mcpServers": {"corvane": {}}})", ClientId::ClaudeCode, true},
      {R"({"projects": {"/p": {"mcpServers": {"corvane": {}}}}})", ClientId::ClaudeCode, false},
      {"{not json", ClientId::ClaudeCode, false},
      {"[mcp_servers.corvane]\n", ClientId::Cursor, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::cli_entry_present(c.text, c.client), c.present) << c.text;
}

TEST(McpEntry, RootReadingToleratesEmptyFilesAndAMarkButNotBrokenJson) {
  util::testing::TempDir tmp("cz-mcp-root");
  const auto file = tmp.path() / "c.json";
  EXPECT_EQ(*mcp::read_root(file), util::Json::object());  // missing
  util::testing::write_file(file, " \n\t");
  EXPECT_EQ(*mcp::read_root(file), util::Json::object());
  util::testing::write_file(file, "\xEF\xBB\xBF{\"a\": 1}");
  EXPECT_EQ(*mcp::read_root(file), util::Json::parse(R"({"a": 1})"));
  util::testing::write_file(file, "[1]");
  EXPECT_EQ(*mcp::read_root(file), util::Json::parse("[1]"));
  util::testing::write_file(file, "{broken");
  auto broken = mcp::read_root(file);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with(file.string() + " is not valid JSON: ")) << broken.error();
}

class McpProcessTest : public McpTest {};

TEST_F(McpProcessTest, ToolFailuresCarryTheirTrimmedErrorAndAHangIsKilledAtTheLimit) {
  const auto failing = write_script(bin() / "failing", "printf ' boom\\n' >&2; exit 1");
  const auto silent = write_script(bin() / "silent", "exit 1");
  const auto fine = write_script(bin() / "fine", "head -c 300000 /dev/zero; exit 0");
  const auto hanging = write_script(bin() / "hanging", "exec /bin/sleep 600");
  auto failed = mcp::run_cli(failing, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "boom");
  EXPECT_EQ(mcp::run_cli(silent, {}).error(), "");
  EXPECT_TRUE(mcp::run_cli(fine, {}));  // more than a pipe holds, read while it runs
  EXPECT_EQ(mcp::run_cli(tmp_.path() / "none", {}).error().rfind("failed to run " + (tmp_.path() / "none").string() + ": ", 0),
            0u);

  mcp::set_limits({.cli = std::chrono::milliseconds(200)});
  EXPECT_EQ(mcp::run_cli(hanging, {}).error(), hanging.string() + " timed out");
}

TEST_F(McpProcessTest, TheToolIsFoundOnPathThenOnTheLoginShellsPathAndOnlyWhenExecutable) {
  const auto login_bin = tmp_.path() / "login-bin";
  login_shell_prints(" " + login_bin.string() + "::" + login_bin.string() + "\n");
  EXPECT_EQ(mcp::resolve_client_cli("claude"), std::nullopt);
  EXPECT_EQ(mcp::login_shell_paths(), std::vector<std::filesystem::path>{login_bin});

  // The login shell is asked once per process: a later change is seen only after a reset.
  write_script(login_bin / "claude", "exit 0");
  EXPECT_EQ(mcp::resolve_client_cli("claude"), login_bin / "claude");

  // A non-executable file of the same name earlier on the path does not shadow the tool.
  util::testing::write_file(bin() / "claude", "not a program");
  EXPECT_EQ(mcp::resolve_client_cli("claude"), login_bin / "claude");
  write_script(bin() / "claude", "exit 0");
  EXPECT_EQ(mcp::resolve_client_cli("claude"), bin() / "claude");

  // A failing login shell leaves the path empty for the process.
  write_script(login_shell(), "exit 3");
  mcp::reset_login_shell_paths();
  EXPECT_TRUE(mcp::login_shell_paths().empty());
}

class McpDetectTest : public McpTest {
 protected:
  std::vector<mcp::DetectedClient> detect() {
    auto answer = invoke("mcp_detect_clients");
    EXPECT_TRUE(answer) << answer.error();
    std::vector<mcp::DetectedClient> out;
    if (!answer) return out;
    for (const auto& r : *answer) {
      out.push_back({r["id"].get<std::string>(), r["name"].get<std::string>(), r["installed"].get<bool>(),
                     r["entry_present"].get<bool>(),
                     r["token_file"].is_null() ? std::nullopt
                                               : std::optional<std::string>(r["token_file"].get<std::string>()),
                     r["supported"].get<bool>()});
    }
    return out;
  }
  SentEvents sent_;
};

TEST_F(McpDetectTest, WithIntegrationsOffNothingIsLookedAt) {
  util::testing::write_file(home() / ".cursor" / "mcp.json", R"({"mcpServers": {"corvane": {}}})");
  set_config(false);
  auto answer = invoke("mcp_detect_clients");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), "[]");
  EXPECT_TRUE(sent_.sent().empty());
}

TEST_F(McpDetectTest, AFreshHomeListsSixClientsNoneInstalled) {
  set_config(true);
  auto answer = invoke("mcp_detect_clients");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            R"([{"id":"claude-desktop","name":"Claude Desktop","installed":false,"entry_present":false,"token_file":null,"supported":true},)"
            R"({"id":"claude-code","name":"Claude Code","installed":false,"entry_present":false,"token_file":null,"supported":false},)"
            R"({"id":"codex","name":"Codex","installed":false,"entry_present":false,"token_file":null,"supported":false},)"
            R"({"id":"cursor","name":"Cursor","installed":false,"entry_present":false,"token_file":null,"supported":true},)"
            R"({"id":"windsurf","name":"Windsurf","installed":false,"entry_present":false,"token_file":null,"supported":true},)"
            R"({"id":"vs-code","name":"VS Code","installed":false,"entry_present":false,"token_file":null,"supported":false}])");
  auto sent = sent_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "mcp_detect");
  EXPECT_EQ(sent[0].properties, (finalize::EventProperties{{"clients_found", "0"}}));
  EXPECT_FALSE(std::filesystem::exists(tmp_.app_data() / "mcp-tokens"));  // detection creates nothing
}

TEST_F(McpDetectTest, InstalledClientsShowTheirEntriesAndTokenFiles) {
  set_config(true);
  std::filesystem::create_directories(home() / ".cursor");
  util::testing::write_file(config_home() / "Claude" / "claude_desktop_config.json",
                            R"({"mcpServers": {"corvane": {"args": ["mcp", "--token-file", "/t/desktop"]}}})");
  util::testing::write_file(home() / ".codeium" / "windsurf" / "mcp_config.json", R"({"mcpServers": {"corvane": null}})");
  util::testing::write_file(config_home() / "Code" / "User" / "mcp.json", "{broken");
  util::testing::write_file(home() / ".codex" / "config.toml", "  [mcp_servers.corvane]\n");
  util::testing::write_file(token_file("codex"), "t");
  // Claude Code: its tool only on the login shell's path, and its own file unparsable.
  const auto login_bin = tmp_.path() / "login-bin";
  write_script(login_bin / "claude", "exit 0");
  login_shell_prints(login_bin.string());
  util::testing::write_file(home() / ".claude.json", "{broken");

  auto clients = detect();
  ASSERT_EQ(clients.size(), 6u);
  const std::vector<mcp::DetectedClient> expected{
      {"claude-desktop", "Claude Desktop", true, true, "/t/desktop", true},
      {"claude-code", "Claude Code", true, false, std::nullopt, true},
      {"codex", "Codex", true, true, token_file("codex").string(), false},
      {"cursor", "Cursor", true, false, std::nullopt, true},
      {"windsurf", "Windsurf", true, true, std::nullopt, true},
      {"vs-code", "VS Code", true, false, std::nullopt, false},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(snapshot::to_json(clients[i]), snapshot::to_json(expected[i])) << expected[i].id;
  }
  EXPECT_EQ(sent_.sent().back().properties.at("clients_found"), "3");
}

}  // namespace
}  // namespace corvane::gateway::testing
