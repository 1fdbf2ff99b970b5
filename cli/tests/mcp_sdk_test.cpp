// The MCP server as real assistants meet it: the MCP SDK's own client (one release for each protocol version the
// server speaks, installed by scripts/setup-deps.sh) starts `corvane-zyle mcp` over its stdio transport against a
// loopback gateway stub. mcp_clients/probe.mjs drives the clients and prints what they saw.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "gateway_stub.h"
#include "program_support.h"

namespace corvane::cli::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string probe_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The probe's JSON lines, after it ended by itself within `limit`.
std::vector<json> run_probe(const ProgramHome& home, const std::string& mode, const std::string& server,
                            std::chrono::seconds limit) {
  const std::filesystem::path clients = CORVANE_MCP_CLIENTS;
  if (!std::filesystem::exists(clients / ".ready")) {
    ADD_FAILURE() << clients << " is missing: run scripts/setup-deps.sh";
    return {};
  }
  home.write_file(home.root() / "token", "tok");
  std::vector<std::string> argv_text = {CORVANE_NODE,  CORVANE_MCP_PROBE, clients.string(), mode,
                                        CORVANE_CLI_PROGRAM, "mcp", "--server", server,
                                        "--token-file", (home.root() / "token").string()};
  auto argv = spawn_list(argv_text);
  auto env_text = environment_texts(home.environment());
  auto envp = spawn_list(env_text);
  const auto out_path = home.root() / "probe-out.txt";
  const auto err_path = home.root() / "probe-err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << CORVANE_NODE;
    return {};
  }
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the probe did not end within " << limit.count() << " s; stderr:\n" << probe_text(err_path);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << probe_text(out_path) << probe_text(err_path);
  std::vector<json> lines;
  std::istringstream out(probe_text(out_path));
  for (std::string line; std::getline(out, line);) {
    if (!line.empty()) lines.push_back(json::parse(line));
  }
  return lines;
}

StubReply granted_whoami() { return StubReply::json(200, R"({"token_id":"t1","scopes":["read","record","write"]})"); }

TEST(McpSdk, ClientsOfEachProtocolVersionConnectListAndCall) {
  GatewayStub stub([](const StubRequest& r) {
    if (r.target == "/v1/whoami") return granted_whoami();
    if (r.target == "/v1/meetings/m1") return StubReply::json(200, R"({"id":"m1","title":"Weekly"})");
    return StubReply::json(404, R"({"error":{"message":"Not found"}})");
  });
  ProgramHome home;
  const auto lines = run_probe(home, "versions", stub.base_url(), 100s);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    const std::string release = line.at("release");
    EXPECT_FALSE(line.contains("error")) << line.dump();
    EXPECT_EQ(line.value("asked", json()), release) << line.dump();
    EXPECT_EQ(line.value("answered", json()), release) << line.dump();
    EXPECT_EQ(line.value("server", json()), json({{"name", "corvane-zyle"}, {"version", CORVANE_CLI_VERSION}}));
    EXPECT_EQ(line.value("tools", 0), 28) << release;  // read, record and write without --allow-webhooks
    EXPECT_EQ(line.value("call", json()), json({R"({"id":"m1","title":"Weekly"})"})) << release;
  }
}

// A wait longer than the client's default 60 s request limit: kept alive by progress when the client asks for it
// and resets its limit on progress; a client on the defaults still gives up at its limit.
TEST(McpSdk, ALongWaitOutlivesTheClientsRequestLimitOnProgress) {
  GatewayStub stub([](const StubRequest& r) {
    if (r.target == "/v1/whoami") return granted_whoami();
    const bool kept = r.target == "/v1/jobs/j1/wait?timeout=120";
    std::this_thread::sleep_for(kept ? 90s : 70s);
    return StubReply::events("event: job.completed\ndata: {\"id\":\"" + std::string(kept ? "j1" : "j2") + "\"}\n\n");
  });
  ProgramHome home;
  const auto lines = run_probe(home, "long-wait", stub.base_url(), 150s);
  ASSERT_EQ(lines.size(), 1u);
  const auto& seen = lines[0];
  EXPECT_EQ(seen.value("answered", json()), "2025-11-25");
  const auto& kept = seen.at("withProgress");
  EXPECT_EQ(kept.value("result", json()), json({R"({"data":{"id":"j1"},"event":"job.completed","resolved":true})"}))
      << seen.dump();
  EXPECT_GE(kept.value("seconds", 0.0), 89.0);
  EXPECT_GE(seen.at("progress").size(), 5u) << seen.dump();
  const auto& plain = seen.at("onDefaults");
  EXPECT_EQ(plain.value("error", json()).value("code", json()), -32001) << seen.dump();
  EXPECT_LT(plain.value("seconds", 1000.0), 70.0);
}

}  // namespace
}  // namespace corvane::cli::testing
