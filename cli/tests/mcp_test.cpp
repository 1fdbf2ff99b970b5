// The MCP server: the protocol loop and initialize with the program as a child speaking JSON lines over pipes;
// the catalogue in-process; the scope re-probe in-process on pipes with a short interval.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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

// The inner braces make an object and json{"read"} makes a one-element array, so
// whoami(json{"read"}) sends {"scopes":["read"]}.
StubReply whoami(const json& scopes) { return StubReply::json(200, json{{"scopes", scopes}}.dump()); }

// One run of the program against one stub gateway. Members are destroyed in reverse order, so the
// child goes before the gateway it calls and the home folder it was given.
struct Server {
  ProgramHome home;
  std::unique_ptr<GatewayStub> stub;
  std::unique_ptr<McpChild> child;

  // Without scopes no stub is started and the url names a closed port, so the child meets a
  // gateway that is down. The flags go after the fixed arguments.
  Server(std::optional<json> scopes, std::vector<std::string> flags = {}) {
    if (scopes) {
      stub = std::make_unique<GatewayStub>(whoami(*scopes));
    }
    const std::string url = stub ? stub->base_url() : "http://127.0.0.1:" + std::to_string(closed_port());
    // The token file has to exist before the child is started with its path on the command line.
    home.write_file(home.root() / "token", "tok");
    std::vector<std::string> args = {"mcp", "--server", url, "--token-file", (home.root() / "token").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    child = std::make_unique<McpChild>(home, args);
  }
  // Sends one request and takes the next message as its answer without comparing ids. An earlier
  // answer left unread, or a notification, would be returned in its place, so tests that expect
  // those read child->message() themselves.
  json call(int id, const std::string& method, const json& params = json::object()) {
    child->send(request(id, method, params));
    auto answer = child->message();
    if (!answer) throw std::runtime_error("no answer to " + method);
    return *answer;
  }
  json initialize() { return call(1, "initialize", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}}); }
  // Needs initialize to have been answered: before that, tools/list gets error -32600 and no
  // result. It uses id 2 because initialize uses 1.
  std::vector<std::string> tool_names() {
    std::vector<std::string> names;
    const auto answer = call(2, "tools/list");
    if (!answer.contains("result")) ADD_FAILURE() << answer.dump();
    for (const auto& tool : answer["result"]["tools"]) names.push_back(tool["name"]);
    return names;
  }
};

// One session is carried from initialize to the closing of input, so a later step also shows that
// the bad input before it left the server serving.
TEST(Mcp, InitializeAndTheProtocolLoop) {
  Server s(json{"read"});
  const auto init = s.initialize();
  const std::string instructions =
      "Corvane's local MCP server: read and control on-device meeting recordings, transcripts, and summaries via the "
      "local gateway. Meeting ids look like 'meeting-...' and are passed as the 'id' argument. Await long operations "
      "with wait_for_recording and wait_for_job.";
  // Fixes the length of the expected text itself, so an edit that adds or drops a character fails
  // here even when the server's text is changed in the same way.
  EXPECT_EQ(instructions.size(), 261u);
  // The json type keeps object keys sorted, so the order written in these braces does not matter,
  // while comparing dumps still fixes the exact bytes of the answer.
  EXPECT_EQ(init.dump(), json({{"jsonrpc", "2.0"},
                               {"id", 1},
                               {"result",
                                {{"capabilities",
                                  {{"prompts", json::object()}, {"resources", json::object()}, {"tools", {{"listChanged", true}}}}},
                                 {"instructions", instructions},
                                 {"protocolVersion", "2025-11-25"},
                                 {"serverInfo", {{"name", "corvane-zyle"}, {"version", CORVANE_CLI_VERSION}}}}}})
                            .dump());
  // A notification has no id and gets no answer. If the server did answer it, the ping below would
  // pick up that message instead of its own empty result.
  s.child->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(s.call(3, "ping")["result"], json::object());
  // A method the server does not offer gets JSON-RPC's "method not found" code, with the bare
  // method name as the message.
  EXPECT_EQ(s.call(4, "resources/subscribe")["error"], json({{"code", -32601}, {"message", "resources/subscribe"}}));
  EXPECT_EQ(s.call(5, "logging/setLevel")["error"]["code"], -32601);
  EXPECT_EQ(s.call(6, "tasks/list")["error"]["message"], "tasks/list");
  // Unlike the refused methods around it, completion is answered with a result that holds an empty
  // list of values.
  EXPECT_EQ(s.call(7, "completion/complete")["result"], json({{"completion", {{"values", json::array()}}}}));
  EXPECT_EQ(s.call(8, "x/custom")["error"], json({{"code", -32601}, {"message", "x/custom"}}));
  // Text that does not parse yields no id to repeat, so the error carries a null id.
  s.child->send("not json");
  EXPECT_EQ(s.child->message()->dump(), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  // This line parses but names the wrong protocol version, so it is an invalid request and its id
  // 9 can still be echoed.
  s.child->send(R"({"jsonrpc":"1.0","id":9,"method":"ping"})");
  EXPECT_EQ(s.child->message()->dump(), R"({"error":{"code":-32600,"message":"Invalid Request"},"id":9,"jsonrpc":"2.0"})");
  EXPECT_EQ(s.call(10, "ping")["id"], 10);  // serving goes on
  // End of input is the normal way to stop the server, hence exit code 0.
  s.child->close_input();
  EXPECT_EQ(s.child->wait(), 0);
  EXPECT_FALSE(s.child->line(100ms));  // nothing but the answers above on standard output
  EXPECT_EQ(s.child->err(), "");
}

// Refusing a request that comes too early must not spoil the session: the same child is then
// initialized and lists its tools.
TEST(Mcp, BeforeInitializeOnlyPingIsAnsweredAndServingGoesOn) {
  Server s(json{"read"});
  EXPECT_EQ(s.call(1, "ping")["result"], json::object());
  EXPECT_EQ(s.call(2, "tools/list").dump(),
            R"({"error":{"code":-32600,"message":"server not initialized"},"id":2,"jsonrpc":"2.0"})");
  EXPECT_EQ(s.initialize()["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(s.tool_names().size(), 15u);
  s.child->close_input();
  EXPECT_EQ(s.child->wait(), 0);
  EXPECT_EQ(s.child->err(), "");
}

TEST(Mcp, AnswersTheProtocolVersionTheClientAsksForWhenItSpeaksIt) {
  // The first three versions are echoed. An older one, a future one, null and a number all get
  // 2025-11-25, so a bad value leads to an offer and not to an error.
  const std::vector<std::pair<json, std::string>> cases = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {json(), "2025-11-25"},
      {json(20250618), "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) {
    EXPECT_EQ(mcp::negotiate_protocol_version(asked), answered) << asked.dump();
  }
  // The same choice seen from outside: the version agreed in the child's real initialize answer,
  // here for a request that sends no clientInfo.
  Server s(json{"read"});
  const auto init = s.call(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}});
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
}

// A client that sends a request and closes its end at once still gets the answer before the server exits.
TEST(Mcp, RequestsReadBeforeTheEndOfInputAreAnswered) {
  // whoami is answered at once and other calls after 300 ms, so the end of input reaches the
  // server while get_meeting is still under way.
  GatewayStub stub([](const StubRequest& r) {
    if (r.target == "/v1/whoami") return whoami(json{"read"});
    std::this_thread::sleep_for(300ms);
    return StubReply::json(200, R"({"id":"m1"})");
  });
  ProgramHome home;
  home.write_file(home.root() / "token", "tok");
  McpChild child(home, {"mcp", "--server", stub.base_url(), "--token-file", (home.root() / "token").string()});
  child.send(request(1, "initialize"));
  ASSERT_TRUE(child.message());
  child.send(request(2, "tools/call", {{"name", "get_meeting"}, {"arguments", {{"id", "m1"}}}}));
  child.close_input();
  const auto answer = child.message();
  ASSERT_TRUE(answer);
  // The gateway's body travels as a text string inside the result, which is why its quotes appear
  // escaped.
  EXPECT_EQ(answer->dump(),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"id\":\"m1\"}","type":"text"}],"isError":false}})");
  EXPECT_EQ(child.wait(), 0);
}

// `mcp::serve` on pipes in this process, for limits set small.
class PipedServer {
 public:
  // Starts the server thread and completes initialize, so a test can send tool calls straight
  // away. The thread is started in the body and not in the initializer list, because it uses
  // members such as outcome_ that are declared after it.
  explicit PipedServer(mcp::ServerOptions options) : options_(std::move(options)) {
    if (::pipe(to_server_) != 0 || ::pipe(from_server_) != 0) throw std::runtime_error("pipe failed");
    lines_.emplace(from_server_[0]);
    // The thread closes the server's writing end once serve returns, which gives the reader in
    // lines_ an end of file instead of a wait for its timeout.
    thread_ = std::thread([this] {
      outcome_ = mcp::serve(to_server_[0], from_server_[1], options_, *err_);
      ::close(from_server_[1]);
    });
    send(request(1, "initialize"));
    if (!message()) throw std::runtime_error("no initialize answer");
  }
  // The server thread has to be joined before the two reading ends are closed, or serve could be
  // left using descriptors that are already closed.
  ~PipedServer() {
    finish();
    ::close(to_server_[0]);
    ::close(from_server_[0]);
  }
  // Adds the newline that ends a message. A pipe may take only part of a long text, so the loop
  // goes on from the bytes already written; the 5000-byte line of one test is 5001 bytes here.
  void send(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(to_server_[1], text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("write to the server failed");
      done += static_cast<std::size_t>(n);
    }
  }
  std::optional<json> message(std::chrono::milliseconds timeout = 10s) { return lines_->message(timeout); }
  // Closing the writing end is what lets serve return, so it comes before the join. outcome_ is
  // written by the thread and may be read only after that join. The -1 and the joinable check let
  // the destructor call this again after a test has done so.
  mcp::ServeOutcome finish() {
    if (to_server_[1] >= 0) ::close(to_server_[1]);
    to_server_[1] = -1;
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

 private:
  mcp::ServerOptions options_;
  int to_server_[2] = {-1, -1};
  int from_server_[2] = {-1, -1};
  std::shared_ptr<std::ostringstream> err_ = std::make_shared<std::ostringstream>();
  std::optional<LineSource> lines_;
  std::thread thread_;
  mcp::ServeOutcome outcome_;
};

// Waits held by the gateway until released, counting how many run at once.
class HeldWaits {
 public:
  // Answers whoami at once and blocks the handler of any other request until release, so a test
  // decides how long calls stay in flight.
  HeldWaits()
      : stub_([this](const StubRequest& r) {
          if (r.target == "/v1/whoami") return whoami(json{"read"});
          std::unique_lock lock(mutex_);
          ++running_;
          // The peak is taken under the same lock as the increment, so a short overlap cannot slip
          // past it.
          most_ = std::max(most_, running_);
          // One condition variable serves both directions: handlers wait for released_ and the
          // test waits for running_. Hence notify_all, with each waiter checking its own
          // condition.
          changed_.notify_all();
          // Waiting gives up the lock, so further handlers can enter and be counted while this one
          // is held.
          changed_.wait(lock, [&] { return released_; });
          --running_;
          return StubReply::events("event: job.completed\ndata: {}\n\n");
        }) {}
  // Handlers still blocked must be let go before stub_ is destroyed. A test that stops early at a
  // failed ASSERT relies on this.
  ~HeldWaits() { release(); }
  // There is no way back: calls that arrive after the release are counted and then answered
  // without being held.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns false if the count is not reached within 10 seconds, so a stuck server fails the test
  // instead of hanging it.
  bool wait_running(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return running_ >= count; });
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }
  std::string base_url() const { return stub_.base_url(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  int most_ = 0;
  bool released_ = false;
  // Declared last, so the mutex, the condition variable and the counters exist before its handler
  // can run and are destroyed after it.
  GatewayStub stub_;
};

// Parameters of a wait_for_job call; id 10 asks for job "j10". With a null meta the _meta key is
// left out altogether, not sent as null.
json wait_call(int id, const json& meta = nullptr) {
  json params{{"name", "wait_for_job"}, {"arguments", {{"id", "j" + std::to_string(id)}, {"timeout", 5}}}};
  if (!meta.is_null()) params["_meta"] = meta;
  return params;
}

TEST(McpLimits, GatewayCallsRunOnABoundedPoolAndWhatDoesNotFitIsAnswered) {
  // The server runs on threads of this process, so libcurl's global setup is done here before any
  // of them starts.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  HeldWaits gateway;
  mcp::ServerOptions options{gateway.base_url(), "tok", 5};
  options.max_workers = 3;
  options.max_queued = 2;
  PipedServer server(options);
  // Eight calls, ids 10 to 17: three run, two wait in the queue, and the other three have to be
  // refused.
  for (int id = 10; id < 18; ++id) server.send(request(id, "tools/call", wait_call(id)));
  ASSERT_TRUE(gateway.wait_running(3));
  // Three calls past the three running and the two waiting are refused at once; the loop still answers.
  for (int refused = 0; refused < 3; ++refused) {
    const auto answer = server.message();
    ASSERT_TRUE(answer);
    // Every refusal read here must carry the internal error code and this text. The ids are not
    // compared.
    EXPECT_EQ(answer->at("error"), json({{"code", -32603}, {"message", "task join error: too many requests in flight"}}));
  }
  // Answered while three calls are still held, which shows that the loop reading requests does not
  // itself wait for the gateway.
  server.send(request(30, "ping"));
  EXPECT_EQ(server.message()->at("id"), 30);
  // Gives a wrongly started fourth call time to reach the gateway and raise the peak.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gateway.most(), 3);
  gateway.release();
  // The five accepted calls may finish in any order, so their ids are gathered in a set. An id
  // answered twice would leave it with fewer than five.
  std::set<int> answered;
  for (int i = 0; i < 5; ++i) {
    const auto answer = server.message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("result")["isError"], false) << answer->dump();
    answered.insert(answer->at("id").get<int>());
  }
  EXPECT_EQ(answered.size(), 5u);
  // Checked again because the two queued calls ran only after the release: they too had to stay
  // within three workers.
  EXPECT_EQ(gateway.most(), 3);
  EXPECT_EQ(server.finish().exit_code, 0);
}

// A client gone with both ends leaves nobody to answer: its calls still running are not waited for.
TEST(McpLimits, AClientGoneAltogetherIsNotWaitedFor) {
  HeldWaits gateway;
  ProgramHome home;
  home.write_file(home.root() / "token", "tok");
  McpChild child(home, {"mcp", "--server", gateway.base_url(), "--token-file", (home.root() / "token").string()});
  child.send(request(1, "initialize"));
  ASSERT_TRUE(child.message());
  child.send(request(2, "tools/call", wait_call(2)));
  // Without this wait the pipes could close before the call had reached the gateway, and there
  // would be nothing running to leave behind.
  ASSERT_TRUE(gateway.wait_running(1));
  // Output goes first, so by the time the server sees the end of input its reader is already gone.
  child.close_output();
  child.close_input();
  // The gateway lets the call go only in its destructor, after this line, so an exit within 3
  // seconds cannot come from the call having finished.
  EXPECT_EQ(child.wait(3s), 0);
}

TEST(McpLimits, AnOverlongLineIsRefusedWithoutEndingTheServer) {
  // No gateway is needed, since nothing sent here is a tool call; a closed port stands in its
  // place.
  mcp::ServerOptions options{"http://127.0.0.1:" + std::to_string(closed_port()), "tok", 5};
  options.max_line_bytes = 1000;
  PipedServer server(options);
  // Five times the cap. The line is answered once with a null id, and the rest of it must not be
  // read as further messages, or the ping below would not be the next answer.
  server.send(std::string(5000, 'x'));
  EXPECT_EQ(server.message()->dump(),
            R"({"error":{"code":-32600,"message":"Invalid Request: message longer than 1000 bytes"},"id":null,"jsonrpc":"2.0"})");
  server.send(std::string(1000, ' '));  // at the cap: read, and blank so unanswered
  server.send(request(3, "ping"));
  EXPECT_EQ(server.message()->at("id"), 3);
}

TEST(McpProgress, AWaitWithAProgressTokenHearsFromTheServerUntilItsAnswer) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  GatewayStub stub([](const StubRequest& r) {
    if (r.target == "/v1/whoami") return whoami(json{"read"});
    // Long enough for several progress intervals: 450 ms at 50 ms each leaves room for about eight
    // notifications before the answer.
    std::this_thread::sleep_for(450ms);
    return StubReply::events("event: job.completed\ndata: {}\n\n");
  });
  mcp::ServerOptions options{stub.base_url(), "tok", 5};
  options.progress_interval = 50ms;
  PipedServer server(options);
  // A token may be a string or an integer and must come back with the type it was sent in.
  // Comparing dumps would tell 7 from "7".
  for (const json& token : {json("tok-1"), json(7)}) {
    server.send(request(2, "tools/call", wait_call(1, {{"progressToken", token}})));
    int notifications = 0;
    for (;;) {
      const auto message = server.message();
      ASSERT_TRUE(message);
      // Only the answer has an id; notifications do not, so this ends the loop.
      if (message->contains("id")) {
        EXPECT_EQ(message->at("result")["isError"], false);
        break;
      }
      ++notifications;
      // The local count is the expected progress value, so the server must send 1, 2, 3 and so on,
      // starting again at 1 for the second token.
      EXPECT_EQ(message->dump(), json({{"jsonrpc", "2.0"},
                                       {"method", "notifications/progress"},
                                       {"params", {{"progress", notifications}, {"progressToken", token}}}})
                                     .dump());
    }
    // Half of what the timing allows, so a slow machine does not fail the test.
    EXPECT_GE(notifications, 4) << token.dump();
    // Three intervals of silence show that the notifications stop with the answer.
    EXPECT_FALSE(server.message(150ms)) << "progress after the answer";
  }
  // Without a token (or with one of another type) nothing but the answer.
  for (const json& meta : {json(nullptr), json({{"progressToken", 1.5}})}) {
    // A null meta sends no _meta at all, and 1.5 is neither a string nor an integer. In both cases
    // the very next message has to be the answer.
    server.send(request(3, "tools/call", wait_call(1, meta)));
    EXPECT_EQ(server.message()->at("id"), 3) << meta.dump();
  }
}

// However the end of input meets the re-probe, no gateway call starts after the server said nothing runs.
TEST(McpScopes, NoProbeStartsAfterTheServerEndedSayingNothingRuns) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Atomic because the handler counts on the stub's side while the test reads it here.
  std::atomic<int> probes{0};
  GatewayStub stub([&](const StubRequest&) {
    ++probes;
    std::this_thread::sleep_for(20ms);
    return whoami(json{"read"});
  });
  for (int round = 0; round < 20; ++round) {
    // Intervals of 0 to 3 ms combined with pauses of 0 to 19 ms move the end of input across many
    // points of a 20 ms probe.
    mcp::ServerOptions options{stub.base_url(), "tok", 5, false, false, std::chrono::milliseconds(round % 4)};
    PipedServer server(options);
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    const auto outcome = server.finish();
    const int at_end = probes.load();
    std::this_thread::sleep_for(60ms);
    // With work_left set, a probe may still be on its way and the count may grow. Without it, the
    // count must stand still for the 60 ms, which is three times the length of a probe.
    if (!outcome.work_left) EXPECT_EQ(probes.load(), at_end) << round;
  }
}

TEST(Mcp, ToolListFollowsScopesSwitchesAndTheGateway) {
  struct Case {
    std::optional<json> scopes;  // none: the gateway is down
    std::vector<std::string> flags;
    std::size_t count;
  };
  // Read alone gives 15 tools and allowing webhooks adds five. Of the 33 for all three scopes,
  // read-only keeps 17: the 15 and two for webhooks. A delete grant brings no tools, as it does
  // not include read. With the gateway down the server lists what read would give.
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
    // The longest list is used to check the order, as it has the most names that could be out of
    // place.
    if (c.count == 33) {
      EXPECT_EQ(names.front(), "cancel_job");
      EXPECT_EQ(names.back(), "whoami");
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    }
    if (!c.scopes) {
      // The whole error output is compared, so the warning must appear exactly once, even though
      // tools were listed after initialize.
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
  // Indexed by name so the checks below do not depend on a tool's place in the list.
  std::map<std::string, json> by_name;
  for (const auto& tool : all) by_name[tool["name"]] = tool;

  const auto& meeting = by_name.at("get_meeting")["inputSchema"];
  // json{"id"} is the array ["id"]. The alias meeting_id is offered as a property but is not
  // required; get_job has no such alias, since its id is not a meeting's.
  EXPECT_EQ(meeting["required"], json{"id"});
  EXPECT_EQ(meeting["properties"]["id"], json({{"type", "string"}, {"description", "The id."}}));
  EXPECT_EQ(meeting["properties"]["meeting_id"],
            json({{"type", "string"}, {"description", "Alias for `id` (the meeting id)."}}));
  EXPECT_EQ(meeting["additionalProperties"], false);
  EXPECT_FALSE(by_name.at("get_job")["inputSchema"]["properties"].contains("meeting_id"));
  // A tool without required arguments has no "required" key at all, not an empty array.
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
  // Repeating a retry is not the same as doing it once, so this hint is false, unlike for a plain
  // listing.
  EXPECT_EQ(by_name.at("retry_job")["annotations"]["idempotentHint"], false);
  // Tools that overwrite or remove what the user has are announced as destructive, so that assistants ask first.
  // Regenerating replaces the summary and speaker labels replace the names shown, as an overwrite does.
  for (const char* name :
       {"set_summary", "rename_meeting", "delete_webhook", "regenerate_summary", "set_speaker_labels"}) {
    EXPECT_EQ(by_name.at(name)["annotations"]["destructiveHint"], true) << name;
  }

  // Call-time rules.
  EXPECT_EQ(mcp::tools::required_scope_of(*operations, "start_recording"), Scope::Record);
  // A name not in the table asks for delete, so a grant of read, record or write does not open it.
  EXPECT_EQ(mcp::tools::required_scope_of(*operations, "no_such_tool"), Scope::Delete);
  // A scope covers less than its name may suggest: record includes read, but write does not
  // include record, nor delete read. With true as the first argument, even an empty grant is not
  // refused.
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
  // Works on a parsed copy, so the embedded document stays whole for other tests.
  document["paths"].erase("/v1/devices");
  const auto fewer = mcp::manifest::operations_of(document.dump());
  ASSERT_TRUE(fewer);
  std::ostringstream skipped;
  // One fewer than the 20 that read gives with webhooks allowed.
  EXPECT_EQ(mcp::tools::advertised_tools(*fewer, {Scope::Read}, false, skipped).size(), 19u);
  EXPECT_EQ(skipped.str(), "mcp: tool list_devices references unknown operationId get_v1_devices; skipping\n");

  // Only the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_EQ(mcp::manifest::operations_of("[").error().rfind("mcp: embedded openapi manifest is not valid JSON: ", 0), 0u);
  EXPECT_EQ(mcp::manifest::operations_of("{}").error(), "mcp: embedded openapi manifest has no top-level \"paths\" object");
  EXPECT_EQ(mcp::manifest::operations_of(R"({"paths":{"/x":1}})").error(), "mcp: openapi manifest path /x does not map to an object");
}

TEST(McpScopes, ClassifyAndPublishBySetEquality) {
  // Names match in any case, the number is skipped and the second "read" is dropped. The order of
  // first appearance stays: write, then read.
  EXPECT_EQ(mcp::classify_scopes(json{{"scopes", {"write", "READ", 3, "read"}}}).scopes,
            (std::vector<Scope>{Scope::Write, Scope::Read}));
  // An empty list, a list without a known name, a missing key and a value that is not a list all
  // count as unknown, and read is then assumed.
  for (const json& answer : {json{{"scopes", json::array()}}, json{{"scopes", {"admin"}}}, json::object(),
                             json{{"scopes", "read"}}}) {
    const auto state = mcp::classify_scopes(answer);
    EXPECT_TRUE(state.unknown) << answer.dump();
    EXPECT_EQ(state.scopes, std::vector<Scope>{Scope::Read});
  }
  // Each publish is compared with the state left by the one before, so the order of these lines
  // matters.
  mcp::SharedScopes shared({{Scope::Write, Scope::Read}, false});
  EXPECT_FALSE(shared.publish({{Scope::Read, Scope::Write}, false}));
  // Both lists have two entries, but the sets differ: {read, write} became {read}. Comparing
  // lengths would miss it.
  EXPECT_TRUE(shared.publish({{Scope::Read, Scope::Read}, false}));
  // {read, read} and {read} are the same set, so nothing has changed.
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
  // Order and duplicates do not count as a change. Going from unknown to a known read does, once.
  // Gaining record and losing it again counts twice.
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
      // The index stops at the last answer: with two answers, calls 1, 2, 3 and 4 get entries 0,
      // 1, 1 and 1, so the grant settles and later probes must stay silent.
      const auto& answer = c.answers[std::min(asked++, c.answers.size() - 1)];
      return answer ? whoami(*answer) : StubReply::json(401, R"({"error":{"message":"no"}})");
    });
    int to_server[2], from_server[2];
    ASSERT_EQ(::pipe(to_server), 0);
    ASSERT_EQ(::pipe(from_server), 0);
    auto err = std::make_shared<std::ostringstream>();
    mcp::ServerOptions options{stub.base_url(), "tok", 5, false, false, 40ms};
    // The stream is captured by value as a shared pointer, so the thread holds its own share of
    // it.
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
        // Two answers need a fifth probe to pass this check. The lock lasts only for the inner
        // block; held through the sleep, it would keep the gateway's handler waiting.
        std::lock_guard lock(mutex);
        if (asked > c.answers.size() + 2) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    int notifications = 0;
    // 100 ms without a message, more than two intervals of 40 ms, is taken as the end of the
    // notifications.
    while (auto message = lines.message(100ms)) {
      EXPECT_EQ(message->dump(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
      ++notifications;
    }
    EXPECT_EQ(notifications, c.notifications) << c.answers.size();
    ::close(to_server[1]);
    // Returns only because the writing end was closed just before; the reading ends stay open
    // until serve has finished with them.
    server.join();
    ::close(to_server[0]);
    ::close(from_server[0]);
    std::this_thread::sleep_for(50ms);  // the re-probe leaves once it sees the end
  }
}

}  // namespace
}  // namespace corvane::cli::testing
