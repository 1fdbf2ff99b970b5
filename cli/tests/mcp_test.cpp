// The MCP server: the protocol loop and initialize with the program as a child speaking JSON lines over pipes;
// the catalogue in-process; the scope re-probe in-process on pipes with a short interval.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "gateway_stub.h"
#include "mcp/manifest.h"
#include "mcp/scopes.h"
#include "mcp/server.h"
#include "mcp/tools.h"
#include "mcp_driver.h"

namespace corvane::cli::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using mcp::manifest::Scope;

StubReply whoami(const json& scopes) { return StubReply::json(200, json{{"scopes", scopes}}.dump()); }

struct Server {
  ProgramHome home;
  std::unique_ptr<GatewayStub> stub;
  std::unique_ptr<McpChild> child;

  Server(std::optional<json> scopes, std::vector<std::string> flags = {}) {
    if (scopes) {
      stub = std::make_unique<GatewayStub>(whoami(*scopes));
    }
    const std::string url = stub ? stub->base_url() : "http://127.0.0.1:" + std::to_string(closed_port());
    home.write_file(home.root() / "token", "tok");
    std::vector<std::string> args = {"mcp", "--server", url, "--token-file", (home.root() / "token").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    child = std::make_unique<McpChild>(home, args);
  }
  json call(int id, const std::string& method, const json& params = json::object()) {
    child->send(request(id, method, params));
    auto answer = child->message();
    if (!answer) throw std::runtime_error("no answer to " + method);
    return *answer;
  }
  json initialize() { return call(1, "initialize", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}}); }
  std::vector<std::string> tool_names() {
    std::vector<std::string> names;
    const auto answer = call(2, "tools/list");
    if (!answer.contains("result")) ADD_FAILURE() << answer.dump();
    for (const auto& tool : answer["result"]["tools"]) names.push_back(tool["name"]);
    return names;
  }
};

TEST(Mcp, InitializeAndTheProtocolLoop) {
  Server s(json{"read"});
  const auto init = s.initialize();
  const std::string instructions =
      "Corvane's local MCP server: read and control on-device meeting recordings, transcripts, and summaries via the "
      "local gateway. Meeting ids look like 'meeting-...' and are passed as the 'id' argument. Await long operations "
      "with wait_for_recording and wait_for_job.";
  EXPECT_EQ(instructions.size(), 261u);
  EXPECT_EQ(init.dump(), json({{"jsonrpc", "2.0"},
                               {"id", 1},
                               {"result",
                                {{"capabilities",
                                  {{"prompts", json::object()}, {"resources", json::object()}, {"tools", {{"listChanged", true}}}}},
                                 {"instructions", instructions},
                                 {"protocolVersion", "2025-11-25"},
                                 {"serverInfo", {{"name", "corvane-zyle"}, {"version", CORVANE_CLI_VERSION}}}}}})
                            .dump());
  s.child->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(s.call(3, "ping")["result"], json::object());
  EXPECT_EQ(s.call(4, "resources/subscribe")["error"], json({{"code", -32601}, {"message", "resources/subscribe"}}));
  EXPECT_EQ(s.call(5, "logging/setLevel")["error"]["code"], -32601);
  EXPECT_EQ(s.call(6, "tasks/list")["error"]["message"], "tasks/list");
  EXPECT_EQ(s.call(7, "completion/complete")["result"], json({{"completion", {{"values", json::array()}}}}));
  EXPECT_EQ(s.call(8, "x/custom")["error"], json({{"code", -32601}, {"message", "x/custom"}}));
  s.child->send("not json");
  EXPECT_EQ(s.child->message()->dump(), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  s.child->send(R"({"jsonrpc":"1.0","id":9,"method":"ping"})");
  EXPECT_EQ(s.child->message()->dump(), R"({"error":{"code":-32600,"message":"Invalid Request"},"id":9,"jsonrpc":"2.0"})");
  EXPECT_EQ(s.call(10, "ping")["id"], 10);  // serving goes on
  s.child->close_input();
  EXPECT_EQ(s.child->wait(), 0);
  EXPECT_FALSE(s.child->line(100ms));  // nothing but the answers above on standard output
  EXPECT_EQ(s.child->err(), "");
}

TEST(Mcp, OnlyPingIsAnsweredBeforeInitialize) {
  Server s(json{"read"});
  EXPECT_EQ(s.call(1, "ping")["result"], json::object());
  s.child->send(request(2, "tools/list"));
  EXPECT_EQ(s.child->wait(), 1);
  EXPECT_EQ(s.child->err(), "mcp: failed to start server: expected initialize request, got tools/list\n");
}

TEST(Mcp, ToolListFollowsScopesSwitchesAndTheGateway) {
  struct Case {
    std::optional<json> scopes;  // none: the gateway is down
    std::vector<std::string> flags;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {json{"read"}, {}, 15},
      {json{"read"}, {"--allow-webhooks"}, 20},
      {json{"read", "record", "write"}, {"--allow-webhooks"}, 33},
      {json{"read", "record", "write"}, {"--allow-webhooks", "--read-only"}, 17},
      {json{"read", "record", "write"}, {"--read-only"}, 15},
      {json{"delete"}, {"--allow-webhooks"}, 0},
      {std::nullopt, {}, 15},
  };
  for (const auto& c : cases) {
    Server s(c.scopes, c.flags);
    s.initialize();
    const auto names = s.tool_names();
    EXPECT_EQ(names.size(), c.count) << (c.scopes ? c.scopes->dump() : "down");
    if (c.count == 33) {
      EXPECT_EQ(names.front(), "cancel_job");
      EXPECT_EQ(names.back(), "whoami");
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    }
    if (!c.scopes) {
      const std::string warning = std::string(mcp::SCOPE_WARNING) + "\n";
      EXPECT_EQ(warning.size(), 133u);
      EXPECT_EQ(s.child->err(), warning);
    }
  }
}

TEST(McpCatalogue, SchemasAnnotationsAndMissingOperations) {
  const auto operations = mcp::manifest::operations();
  ASSERT_TRUE(operations) << operations.error();
  EXPECT_EQ(operations->size(), 43u);
  std::ostringstream warnings;
  const auto all = mcp::tools::advertised_tools(*operations, {Scope::Read, Scope::Record, Scope::Write}, false, warnings);
  EXPECT_EQ(warnings.str(), "");
  std::map<std::string, json> by_name;
  for (const auto& tool : all) by_name[tool["name"]] = tool;

  const auto& meeting = by_name.at("get_meeting")["inputSchema"];
  EXPECT_EQ(meeting["required"], json{"id"});
  EXPECT_EQ(meeting["properties"]["id"], json({{"type", "string"}, {"description", "The id."}}));
  EXPECT_EQ(meeting["properties"]["meeting_id"],
            json({{"type", "string"}, {"description", "Alias for `id` (the meeting id)."}}));
  EXPECT_EQ(meeting["additionalProperties"], false);
  EXPECT_FALSE(by_name.at("get_job")["inputSchema"]["properties"].contains("meeting_id"));
  EXPECT_FALSE(by_name.at("list_jobs")["inputSchema"].contains("required"));
  const auto& section = by_name.at("get_config")["inputSchema"]["properties"]["section"];
  EXPECT_EQ(section["description"], "The section.");
  EXPECT_EQ(section["enum"].size(), 8u);
  EXPECT_EQ(by_name.at("set_speaker_labels")["inputSchema"]["properties"]["labels"],
            json({{"type", "object"},
                  {"additionalProperties", {{"type", "string"}}},
                  {"description", "A JSON object mapping speaker clusterKey to display name."}}));
  EXPECT_EQ(by_name.at("search_transcripts")["inputSchema"]["required"], json{"q"});
  EXPECT_EQ(by_name.at("list_meetings")["annotations"],
            json({{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}}));
  EXPECT_EQ(by_name.at("retry_job")["annotations"]["idempotentHint"], false);

  // Call-time rules.
  EXPECT_EQ(mcp::tools::required_scope_of(*operations, "start_recording"), Scope::Record);
  EXPECT_EQ(mcp::tools::required_scope_of(*operations, "no_such_tool"), Scope::Delete);
  EXPECT_TRUE(mcp::tools::should_refuse_call(false, {Scope::Write}, Scope::Record));
  EXPECT_FALSE(mcp::tools::should_refuse_call(false, {Scope::Record}, Scope::Read));
  EXPECT_TRUE(mcp::tools::should_refuse_call(false, {Scope::Delete}, Scope::Read));
  EXPECT_FALSE(mcp::tools::should_refuse_call(true, {}, Scope::Delete));
  EXPECT_TRUE(mcp::tools::is_wait_tool(*operations, "wait_for_job"));
  EXPECT_FALSE(mcp::tools::is_wait_tool(*operations, "get_job"));
  EXPECT_TRUE(mcp::tools::is_write_tool(*operations, "create_webhook"));
  EXPECT_FALSE(mcp::tools::is_write_tool(*operations, "list_webhooks"));

  // A document without one of the table's operations: that tool is skipped with a warning, the rest listed.
  auto document = json::parse(mcp::manifest::embedded_document());
  document["paths"].erase("/v1/devices");
  const auto fewer = mcp::manifest::operations_of(document.dump());
  ASSERT_TRUE(fewer);
  std::ostringstream skipped;
  EXPECT_EQ(mcp::tools::advertised_tools(*fewer, {Scope::Read}, false, skipped).size(), 19u);
  EXPECT_EQ(skipped.str(), "mcp: tool list_devices references unknown operationId get_v1_devices; skipping\n");

  EXPECT_EQ(mcp::manifest::operations_of("[").error().rfind("mcp: embedded openapi manifest is not valid JSON: ", 0), 0u);
  EXPECT_EQ(mcp::manifest::operations_of("{}").error(), "mcp: embedded openapi manifest has no top-level \"paths\" object");
  EXPECT_EQ(mcp::manifest::operations_of(R"({"paths":{"/x":1}})").error(), "mcp: openapi manifest path /x does not map to an object");
}

TEST(McpScopes, ClassifyAndPublishBySetEquality) {
  EXPECT_EQ(mcp::classify_scopes(json{{"scopes", {"write", "READ", 3, "read"}}}).scopes,
            (std::vector<Scope>{Scope::Write, Scope::Read}));
  for (const json& answer : {json{{"scopes", json::array()}}, json{{"scopes", {"admin"}}}, json::object(),
                             json{{"scopes", "read"}}}) {
    const auto state = mcp::classify_scopes(answer);
    EXPECT_TRUE(state.unknown) << answer.dump();
    EXPECT_EQ(state.scopes, std::vector<Scope>{Scope::Read});
  }
  mcp::SharedScopes shared({{Scope::Write, Scope::Read}, false});
  EXPECT_FALSE(shared.publish({{Scope::Read, Scope::Write}, false}));
  EXPECT_TRUE(shared.publish({{Scope::Read, Scope::Read}, false}));
  EXPECT_FALSE(shared.publish({{Scope::Read}, false}));
  EXPECT_TRUE(shared.publish(mcp::ScopeState::fallback()));
}

// The re-probe against a gateway whose whoami answers change: one notification per change, none otherwise.
TEST(McpScopes, ReprobeTellsTheClientOnlyWhenTheGrantChanged) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  struct Case {
    std::vector<std::optional<json>> answers;  // none: the gateway refuses (scopes unknown)
    int notifications;
  };
  const std::vector<Case> cases = {
      {{json{"write", "read"}, json{"read", "write"}}, 0},
      {{json{"read", "read"}, json{"read"}}, 0},
      {{std::nullopt, json{"read"}}, 1},
      {{json{"read"}, json{"read", "record"}, json{"read"}}, 2},
  };
  for (const auto& c : cases) {
    std::mutex mutex;
    std::size_t asked = 0;
    GatewayStub stub([&](const StubRequest&) {
      std::lock_guard lock(mutex);
      const auto& answer = c.answers[std::min(asked++, c.answers.size() - 1)];
      return answer ? whoami(*answer) : StubReply::json(401, R"({"error":{"message":"no"}})");
    });
    int to_server[2], from_server[2];
    ASSERT_EQ(::pipe(to_server), 0);
    ASSERT_EQ(::pipe(from_server), 0);
    auto err = std::make_shared<std::ostringstream>();
    mcp::ServerOptions options{stub.base_url(), "tok", 5, false, false, 40ms};
    std::thread server([&, err] {
      mcp::serve(to_server[0], from_server[1], options, *err);
      ::close(from_server[1]);
    });
    const std::string init = request(1, "initialize") + "\n";
    ASSERT_EQ(::write(to_server[1], init.data(), init.size()), static_cast<ssize_t>(init.size()));
    LineSource lines(from_server[0]);
    ASSERT_TRUE(lines.message());  // the initialize answer
    // Wait until the gateway has been asked well past the scripted answers.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mutex);
        if (asked > c.answers.size() + 2) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    int notifications = 0;
    while (auto message = lines.message(100ms)) {
      EXPECT_EQ(message->dump(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
      ++notifications;
    }
    EXPECT_EQ(notifications, c.notifications) << c.answers.size();
    ::close(to_server[1]);
    server.join();
    ::close(to_server[0]);
    ::close(from_server[0]);
    std::this_thread::sleep_for(50ms);  // the re-probe leaves once it sees the end
  }
}

}  // namespace
}  // namespace corvane::cli::testing
