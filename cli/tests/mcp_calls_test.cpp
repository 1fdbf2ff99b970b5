// MCP tool calls, resources and prompts against the scripted gateway; mcp install and mcp doctor as programs.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "mcp/calls.h"
#include "mcp_driver.h"

namespace corvane::cli::testing {
namespace {

using nlohmann::json;

// Collects the text of each content item, so a notice followed by a body compares as a two-element
// array. Pass only results that have `content`: looking up a missing key in a const json is
// undefined.
json texts(const json& result) {
  json out = json::array();
  for (const auto& item : result["content"]) out.push_back(item["text"]);
  return out;
}

// The whole result of a refused or failed tool call, compared as one value, so an extra field
// fails the test too. The innermost pairs form one object and the braces around it make `content`
// an array.
json failed(const std::string& text) { return {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", true}}; }

TEST(McpCalls, ToolsBuildTheirRequestsAndShapeTheAnswers) {
  // The flag is needed for `delete_webhook` below; without it webhook tools are refused.
  ScriptedMcp mcp({"--allow-webhooks"});
  mcp.on("GET /v1/meetings/meeting-1/transcript", StubReply::json(200, R"({"segments":[{"text":"hi","b":1,"a":2}]})"));
  const auto transcript = mcp.tool("get_transcript", {{"id", "meeting-1"}});
  EXPECT_EQ(transcript["isError"], false);
  // The notice is an item of its own, ahead of the body. The body's keys went in as text, b, a and
  // come out sorted.
  EXPECT_EQ(texts(transcript), json({mcp::UNTRUSTED_NOTICE, R"({"segments":[{"a":2,"b":1,"text":"hi"}]})"}));
  // Pins the length of the notice, so an edit that adds or drops characters has to be made here as
  // well.
  EXPECT_EQ(std::string(mcp::UNTRUSTED_NOTICE).size(), 251u);

  // `get_meeting` takes `meeting_id` in place of `id`. Nothing is scripted for this target, hence
  // the `{}`.
  EXPECT_EQ(texts(mcp.tool("get_meeting", {{"meeting_id", "a b"}})), json({"{}"}));  // no notice
  // Numbers keep their value whatever their size or sign.
  mcp.tool("get_meeting", {{"id", json(18446744073709551615u)}});
  mcp.tool("get_meeting", {{"id", -3}});
  // `get_job` has no such second name for its id. The call fails before a request is made, so the
  // list of targets below has no entry for it.
  EXPECT_EQ(mcp.tool("get_job", {{"meeting_id", "x"}}), failed("missing required path param: id"));
  // The & in the value must be sent as %26, or the gateway would read `a` as a parameter of its
  // own.
  mcp.tool("search_transcripts", {{"q", "q&a"}, {"limit", 5}});
  mcp.on("DELETE /v1/webhooks/w1", StubReply::json(204, ""));
  // A 204 has no body and is reported as the JSON text `null`.
  EXPECT_EQ(texts(mcp.tool("delete_webhook", {{"id", "w1"}})), json({"null"}));
  mcp.on("POST /v1/recording/start", StubReply::json(200, R"({"state":"starting"})"));
  // `id` is not a parameter of this tool and is dropped, while the explicit null is sent on. The
  // body is checked at the end of the test.
  mcp.tool("start_recording", {{"meeting_name", "Weekly"}, {"id", "ignored"}, {"consent_attested", nullptr}});
  mcp.on("GET /v1/meetings/m1/export?format=md", {200, "# Weekly\n\n- item\n", std::nullopt, "text/markdown"});
  // Markdown is not JSON, so it is passed on as it came, line breaks included.
  EXPECT_EQ(texts(mcp.tool("export_meeting", {{"id", "m1"}, {"format", "md"}})),
            json({mcp::UNTRUSTED_NOTICE, "# Weekly\n\n- item\n"}));
  mcp.on("GET /v1/meetings/m2/summary", StubReply::json(401, R"({"error":{"message":"token revoked"}})"));
  // An error from the gateway is a tool result with `isError`, not a JSON-RPC error.
  EXPECT_EQ(mcp.tool("get_summary", {{"id", "m2"}}), failed("access denied (HTTP 401): token revoked"));

  EXPECT_EQ(mcp.targets(), (std::vector<std::string>{
                               "GET /v1/meetings/meeting-1/transcript", "GET /v1/meetings/a%20b",
                               "GET /v1/meetings/18446744073709551615", "GET /v1/meetings/-3", "GET /v1/search?q=q%26a&limit=5",
                               "DELETE /v1/webhooks/w1", "POST /v1/recording/start",
                               "GET /v1/meetings/m1/export?format=md", "GET /v1/meetings/m2/summary"}));
  // `requests()` also holds the whoami probes, so the body is found by its target and not by a
  // position in the list.
  for (const auto& r : mcp.requests()) {
    if (r.target == "/v1/recording/start") EXPECT_EQ(r.body, R"({"consent_attested":null,"meeting_name":"Weekly"})");
  }
}

TEST(McpCalls, WaitsReportTheirFirstEventWithinACappedTimeout) {
  ScriptedMcp mcp;
  EXPECT_EQ(mcp.tool("wait_for_recording", {{"until", "paused"}}), failed("until must be \"started\" or \"stopped\""));
  // The 5000 asked for below is cut to 600. The stream is scripted under the capped target only;
  // an uncapped request would get `{}` instead.
  mcp.on("GET /v1/jobs/j1/wait?timeout=600",
         StubReply::events(":\n\nevent: job.completed\nid: 3\ndata: {\"id\":\"j1\"}\nevent: later\n\n"));
  // The comment block at the start is skipped. The name stays `job.completed`, although `event:
  // later` follows in the same block.
  EXPECT_EQ(texts(mcp.tool("wait_for_job", {{"id", "j1"}, {"timeout", 5000}})),
            json({R"({"data":{"id":"j1"},"event":"job.completed","resolved":true})"}));
  // A negative, fractional or text timeout is not refused: each falls back to 30, which is also
  // what a call without a timeout sends.
  for (const json& timeout : {json(-1), json(2.5), json("5")}) {
    mcp.tool("wait_for_job", {{"id", "j2"}, {"timeout", timeout}});
  }
  mcp.on("GET /v1/recording/wait?until=started&timeout=30", StubReply::events(": keep-alive\n\n"));
  // A stream that ends with nothing but keep-alives is a result with `resolved` false, not an
  // error.
  EXPECT_EQ(texts(mcp.tool("wait_for_recording", {{"until", "started"}})),
            json({R"({"data":null,"event":"timeout","resolved":false})"}));
  EXPECT_EQ(mcp.targets(),
            (std::vector<std::string>{"GET /v1/jobs/j1/wait?timeout=600", "GET /v1/jobs/j2/wait?timeout=30",
                                      "GET /v1/jobs/j2/wait?timeout=30", "GET /v1/jobs/j2/wait?timeout=30",
                                      "GET /v1/recording/wait?until=started&timeout=30"}));

  const std::vector<mcp::manifest::Operation> operations = mcp::manifest::operations().value();
  std::string error;
  // The client's own limit is the capped wait plus 5 s, 600 + 5 = 605, so a gateway that answers
  // right at its limit is still heard.
  EXPECT_EQ(mcp::tools::wait_url("http://h/", operations, "wait_for_job", {{"id", "j"}, {"timeout", 5000}}, error)->http_timeout,
            605u);
}

TEST(McpCalls, RefusalsComeInOrderBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> flags;
    json scopes;
    std::string tool;
    std::string text;
  };
  // The first two cases differ in scope only: a token without the scope hears about that even in
  // read-only mode, so the scope check comes first. The last two do the same for an unknown name,
  // which is called unknown only when the token has `delete`; with `read` alone it gets the scope
  // text.
  const std::vector<Case> cases = {
      {{"--read-only"}, {"read", "record"}, "stop_recording",
       "server is running in read-only mode; the write tool 'stop_recording' is disabled"},
      {{"--read-only"}, {"read"}, "stop_recording", "tool 'stop_recording' requires a scope this token does not have"},
      {{}, {"read"}, "list_webhooks",
       "webhook tools are disabled; start the MCP server with --allow-webhooks to enable 'list_webhooks'"},
      {{}, {"delete"}, "x", "unknown tool: x"},
      {{}, {"read"}, "x", "tool 'x' requires a scope this token does not have"},
  };
  for (const auto& c : cases) {
    // Flags and scopes are fixed when the server starts, so each case needs its own.
    ScriptedMcp mcp(c.flags, c.scopes);
    EXPECT_EQ(mcp.tool(c.tool), failed(c.text)) << c.tool;
    // `targets()` leaves out the scope probes, so empty means that the tool itself sent nothing.
    EXPECT_TRUE(mcp.targets().empty());
  }
}

TEST(McpResources, ReadsListsAndPrompts) {
  ScriptedMcp mcp;
  mcp.on("GET /v1/meetings", StubReply::json(200, R"({"meetings":[]})"));
  mcp.on("GET /v1/meetings/m1/transcript", StubReply::json(200, R"({"segments":[]})"));
  mcp.on("GET /v1/meetings/missing", StubReply::json(404, R"({"error":{"code":"not_found","message":"no such meeting"}})"));
  const auto read = [&](const std::string& uri) { return mcp.call(7, "resources/read", {{"uri", uri}}); };
  EXPECT_EQ(read("corvane://meetings")["result"], json({{"contents", {{{"uri", "corvane://meetings"}, {"text", R"({"meetings":[]})"}}}}}));
  // Both items carry the same uri: first the notice, then the transcript. The meeting list above
  // comes without a notice.
  EXPECT_EQ(read("corvane://transcript/m1")["result"]["contents"],
            json({{{"uri", "corvane://transcript/m1"}, {"text", mcp::UNTRUSTED_NOTICE}},
                  {{"uri", "corvane://transcript/m1"}, {"text", R"({"segments":[]})"}}}));
  // The id is taken from the uri as it stands, not decoded, and its percent sign is encoded again:
  // `m%201` is requested as `m%25201`.
  read("corvane://summary/m%201");
  // The gateway's 404 counts as a bad parameter, -32602, and keeps the gateway's message.
  EXPECT_EQ(read("corvane://meeting/missing")["error"], json({{"code", -32602}, {"message", "no such meeting"}}));
  // The scheme is matched with its case.
  EXPECT_EQ(read("CORVANE://meetings")["error"], json({{"code", -32602}, {"message", "not a corvane:// uri: CORVANE://meetings"}}));
  // A missing id, a segment too many and an unknown kind. None of them reaches the gateway, as the
  // targets below show.
  for (const std::string uri : {"corvane://meeting", "corvane://meeting/a/b", "corvane://other/x"}) {
    EXPECT_EQ(read(uri)["error"], json({{"code", -32602}, {"message", "unknown resource uri: " + uri}}));
  }
  EXPECT_EQ(mcp.targets(), (std::vector<std::string>{"GET /v1/meetings", "GET /v1/meetings/m1/transcript",
                                                      "GET /v1/meetings/m%25201/summary", "GET /v1/meetings/missing"}));
  EXPECT_EQ(mcp.call(8, "resources/list")["result"]["resources"].size(), 1u);
  EXPECT_EQ(mcp.call(9, "resources/templates/list")["result"]["resourceTemplates"][1]["uriTemplate"],
            "corvane://transcript/{id}");

  EXPECT_EQ(mcp.call(10, "prompts/list")["result"]["prompts"].size(), 2u);
  EXPECT_EQ(mcp.call(11, "prompts/get", {{"name", "extract_action_items"}})["error"],
            json({{"code", -32602}, {"message", "missing required argument: meeting_id"}}));
  // The argument is given here so that only the name can be at fault.
  EXPECT_EQ(mcp.call(12, "prompts/get", {{"name", "nope"}, {"arguments", {{"meeting_id", "m1"}}}})["error"]["message"],
            "unknown prompt: nope");
  const auto prompt = mcp.call(13, "prompts/get", {{"name", "summarize_meeting"}, {"arguments", {{"meeting_id", "m1"}}}});
  ASSERT_EQ(prompt["result"]["messages"].size(), 1u);
  EXPECT_EQ(prompt["result"]["messages"][0]["role"], "user");
  // The trailing space makes sure that the id ends there: `m12` would not match.
  EXPECT_NE(prompt["result"]["messages"][0]["content"]["text"].get<std::string>().find("corvane://transcript/m1 "),
            std::string::npos);
  // A call that asks to run as a task is refused as a whole instead of being run as a plain call.
  EXPECT_EQ(mcp.call(14, "tools/call", {{"name", "whoami"}, {"task", json::object()}})["error"],
            json({{"code", -32603}, {"message", "Task processing not implemented"}}));
}

TEST(McpResources, AGatewayThatIsDownIsAnInternalError) {
  ProgramHome home;
  McpChild child(home, {"mcp", "--server", "http://127.0.0.1:" + std::to_string(closed_port())});
  child.send(request(1, "initialize"));
  // This answer must be read first, or the next `message()` would return it in place of the
  // resource error. It also shows that the server starts without a gateway.
  ASSERT_TRUE(child.message());
  child.send(request(2, "resources/read", {{"uri", "corvane://meetings"}}));
  EXPECT_EQ((*child.message())["error"], json({{"code", -32603}, {"message", "cannot connect to server"}}));
}

TEST(McpSetup, InstallShowsTheHandOffAndWritesNothing) {
  ProgramHome home;
  const auto plain = home.run({"mcp", "install", "--write", "--record"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  const std::string head =
      "Corvane connects assistants from inside the app, where it mints a scoped, least-privilege credential for each "
      "one.\nTo connect 'corvane': open Corvane > Settings > Apps & scripts\nThe app will write this entry for you:\n";
  // Stops the test on a mismatch, because the parse below cuts off exactly this head and needs the
  // rest to be JSON alone.
  ASSERT_TRUE(plain.out.starts_with(head)) << plain.out;
  const auto entry = json::parse(plain.out.substr(head.size()));
  EXPECT_EQ(entry["mcpServers"]["corvane"]["args"], json({"mcp", "--token-file", "<the app writes this path>"}));
  // The entry names the program by its resolved path, so links in the build path are resolved here
  // too.
  EXPECT_EQ(entry["mcpServers"]["corvane"]["command"], std::filesystem::canonical(CORVANE_CLI_PROGRAM).string());
  const auto as_json = home.run({"--json", "mcp", "install", "--name", "notes"});
  const auto parsed = json::parse(as_json.out);
  EXPECT_EQ(parsed["action"], "handoff");
  EXPECT_EQ(parsed["screen"], "apps-and-scripts");
  EXPECT_TRUE(parsed["entry"]["mcpServers"].contains("notes"));
  EXPECT_EQ(home.run({"--quiet", "mcp", "install"}).out, "open Corvane > Settings > Apps & scripts\n");
  // Nothing but the runs' own captured output is in the home.
  for (const auto& item : std::filesystem::recursive_directory_iterator(home.root())) {
    if (!item.is_regular_file()) continue;
    const auto name = item.path().filename().string();
    EXPECT_TRUE(name == "stdout.txt" || name == "stderr.txt") << item.path();
  }
}

TEST(McpSetup, DoctorReportsReachScopesAndVersion) {
  ProgramHome home;
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  const auto down = home.run({"mcp", "doctor", "--server", closed});
  EXPECT_EQ(down.exit_code, 3);
  EXPECT_EQ(down.out,
            "FAIL  gateway       not reachable: cannot connect to server\n"
            "      remediation   start the Corvane app with Integrations enabled, then retry; run `corvane-zyle doctor` "
            "for local checks.\n");

  // The 7 is not a string and is left out of the scopes printed below.
  json answer = {{"scopes", {"read", 7, "write"}}, {"server_version", "9.9.9"}};
  unsigned status = 200;
  // The handler captures `answer` and `status` by reference, so assigning to them between runs
  // changes what the next run is told. They are declared before the stub and so outlive it.
  GatewayStub stub([&](const StubRequest&) {
    return StubReply::json(status, status == 200 ? answer.dump() : R"({"error":{"message":"bad token"}})");
  });
  const auto skewed = home.run({"mcp", "doctor", "--server", stub.base_url()}, {{"CORVANE_ZYLE_TOKEN", "t"}});
  // A version skew is only a warning and leaves the exit code at 0.
  EXPECT_EQ(skewed.exit_code, 0);
  EXPECT_EQ(skewed.out, "PASS  gateway       reachable at " + stub.base_url() +
                            "\nPASS  token_scopes  read, write\nWARN  version       client/server version skew: CLI is " +
                            CORVANE_CLI_VERSION +
                            ", gateway is 9.9.9; update the CLI (`corvane-zyle` binary) if commands misbehave\n");
  // Without `scopes` the list prints as (none), and without `server_version` there is nothing to
  // compare, so the version check passes.
  answer = json::object();
  EXPECT_NE(home.run({"mcp", "doctor", "--server", stub.base_url()}, {{"CORVANE_ZYLE_TOKEN", "t"}})
                .out.find("PASS  token_scopes  (none)\nPASS  version       CLI "),
            std::string::npos);
  status = 401;
  const auto refused = home.run({"--json", "mcp", "doctor", "--server", stub.base_url()}, {{"CORVANE_ZYLE_TOKEN", "t"}});
  EXPECT_EQ(refused.exit_code, 4);
  // A refused token still proves that the gateway was reached, so `reachable` is true while `ok`
  // is false.
  EXPECT_EQ(refused.out, R"({"error":"access denied (HTTP 401): bad token","ok":false,"reachable":true})" "\n");
}

}  // namespace
}  // namespace corvane::cli::testing
