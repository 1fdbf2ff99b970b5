/*
 * Tests the custom endpoint's record and connection test, the requests to the local backend and
 * the opening of web links, with local HTTP stubs in place of real servers. The fixture installs a
 * process-wide sealer, builds a headless shell and registers a database in a temporary folder with
 * it; tests then invoke commands by name and compare the JSON answer or the error text. A test
 * that needs another backend or a shorter limit calls build_shell again, which keeps the same
 * database. The stubs record what they receive, so the requests sent are checked as well as the
 * answers.
 */
#include "api/connection_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/backend_client.h"
#include "api/external_links.h"
#include "database/app_state.h"
#include "database/credential_store.h"
#include "database/database_manager.h"
#include "database/secret_sealing.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"
#include "util/testing/http_stub.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::OrderedJson;
using util::testing::closed_port;
using util::testing::HttpStub;
using util::testing::LogCapture;
using util::testing::StubReply;
using util::testing::StubRequest;

// Looks for the needle anywhere in a captured message, case-sensitively. It serves both ways: to
// find a line that should be there, and to show that a secret is in none of them.
bool any_line_holds(const LogCapture& logs, std::string_view needle) {
  for (const auto& line : logs.lines()) {
    if (line.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The tests expect connecting to this address to fail. It is also the fixture's first backend, so
// a test whose command should get an answer from the backend has to call build_shell with a stub's
// address.
std::string closed_base() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

// Short limits, so a silent listener ends a test in a fraction of a second.
BackendTarget backend_at(std::string base, std::chrono::milliseconds total = 5s) {
  BackendTarget target;
  target.base_url = std::move(base);
  // Only the total limit is replaced. The other limits keep their defaults, and a test that needs
  // another body cap sets it on the returned target.
  target.limits.total_timeout = total;
  return target;
}

// A headless shell answering the connection commands over a migrated database, the process-wide sealer on an
// in-memory credential store; the backend is whatever `backend` names.
class ConnectionCommandsTest : public ::testing::Test {
 protected:
  // The folder has to exist before the database files are opened in it. The shell is built while
  // state_ is still null, so build_shell registers nothing and the last line here does it.
  void SetUp() override {
    database::install_default_sealer(std::make_shared<database::SecretSealer>(credentials_));
    fs::create_directories(app_data());
    build_shell(closed_base());
    auto manager = database::DatabaseManager::open((app_data() / "corvane_meetings.sqlite").string(),
                                                   (app_data() / "corvane_meetings.db").string());
    // A failure returns from SetUp with state_ still null, which is why TearDown tests it before
    // closing the pool.
    ASSERT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    shell_->state().manage(state_);
  }

  // The shell goes first, so the commands' host is gone before the pool they use is closed. The
  // sealer is process-wide and would otherwise stay installed for later tests in the same run.
  void TearDown() override {
    shell_.reset();
    if (state_) pool().close();
    database::install_default_sealer(nullptr);
  }

  // Replaces the shell under test. The test_limit bounds only the custom endpoint's connection
  // test; requests to the backend keep the five seconds that backend_at gives by default.
  void build_shell(std::string backend, std::chrono::milliseconds test_limit = 5s) {
    ConnectionCommandDeps deps;
    deps.backend = backend_at(std::move(backend));
    deps.connection_test.total_timeout = test_limit;
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : connection_commands(deps)) ASSERT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    hooks.app_data_dir = [dir = app_data()] { return util::Result<fs::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    // ASSERT returns from this helper only: the calling test goes on, and shell_ still holds the
    // previous shell.
    ASSERT_TRUE(built) << built.error();
    // On a rebuild the existing state is registered with the new shell, so rows written earlier in
    // the test stay visible. On the first call both pointers are null and SetUp registers the
    // state afterwards.
    if (shell_ && state_) (*built)->state().manage(state_);
    shell_ = std::move(*built);
  }

  fs::path app_data() const { return tmp_.path() / "app"; }
  const database::Pool& pool() const { return state_->database_manager.pool(); }

  // The compact answer, or "error: " and the rejection's text.
  std::string call(const std::string& command, OrderedJson args = OrderedJson::object()) {
    // A success is printed as JSON, so a text answer keeps its quotes, as in the backend checks
    // below. A rejection that is a plain string is unquoted after "error: ", and one of another
    // kind is printed as compact JSON.
    auto answer = shell_->invoke(command, std::move(args));
    if (answer) return util::to_compact(*answer);
    const auto& error = answer.error();
    return "error: " + (error.is_string() ? error.get<std::string>() : util::to_compact(error));
  }
  // For commands expected to succeed: a rejection fails the test and gives back a
  // default-constructed value. The streamed error is read only when the expectation fails, so it
  // is not touched on success.
  OrderedJson call_json(const std::string& command, OrderedJson args) {
    auto answer = shell_->invoke(command, std::move(args));
    EXPECT_TRUE(answer) << util::to_compact(answer.error());
    return answer ? *answer : OrderedJson();
  }

  // A failed statement marks the test as failed but returns only from here, so the lines after the
  // call still run.
  void exec(std::string_view sql) {
    auto done = pool().execute(sql);
    ASSERT_TRUE(done) << done.error().text() << " in " << sql;
  }
  // First column of the first row. The result has three layers: the query worked, a row exists,
  // the column is not NULL. No row and NULL both come back as nullopt, so a test cannot tell them
  // apart here.
  std::optional<std::string> text(const std::string& sql) {
    auto lease = pool().acquire();
    EXPECT_TRUE(lease);
    auto row = (*lease)->query_optional<std::optional<std::string>>(
        sql, {}, [](database::Statement& r) { return r.get_opt_text(0); });
    EXPECT_TRUE(row) << row.error().text();
    return row && *row ? **row : std::nullopt;
  }

  // Declared first and so destroyed last: the folder outlives the shell and the state whose
  // database files lie in it.
  util::testing::TempDir tmp_{"corvane-api-connection", util::testing::TempDir::Home::Isolate};
  std::shared_ptr<database::MemoryCredentialStore> credentials_ = std::make_shared<database::MemoryCredentialStore>();
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
};

// The envelope with nothing to carry: the answer to a successful save, and also to a read that
// finds no record.
const std::string kOk = R"({"success":true,"data":null,"error":null})";

// ---- The custom endpoint's record --------------------------------------------------------------------------

TEST_F(ConnectionCommandsTest, SavedRecordReadsBackWithItsNullsAndLeavesTheChosenProviderAlone) {
  EXPECT_EQ(call("api_get_custom_openai_config"), kOk) << "no row: no record";
  ASSERT_EQ(call("api_save_custom_openai_config", {{"request", {{"endpoint", "http://127.0.0.1:9/v1"}, {"model", "m"}}}}),
            kOk);
  EXPECT_ANSWER_MATCHES_SCHEMA("api_get_custom_openai_config", kOk);
  EXPECT_ANSWER_MATCHES_SCHEMA("api_save_custom_openai_config", kOk);
  // Saving into an empty table creates the settings row with this provider. Both model columns
  // hold empty texts, so joining them gives "|"; a NULL in either would make the whole expression
  // NULL and text() would return nullopt.
  EXPECT_EQ(text("SELECT provider FROM settings"), "custom-openai");
  EXPECT_EQ(text("SELECT model || '|' || whisperModel FROM settings"), "|");
  EXPECT_EQ(call("api_get_custom_openai_config"),
            R"({"success":true,"data":{"endpoint":"http://127.0.0.1:9/v1","apiKey":null,"model":"m",)"
            R"("maxTokens":null,"temperature":null,"topP":null},"error":null})");

  // Now a row exists with another provider chosen, and the second save must change the record
  // without touching provider or model.
  exec("UPDATE settings SET provider = 'openai', model = 'gpt-4o'");
  // Values at the edges: 2147483647 is the largest i32, the integer 1 must read back as 1.0, and
  // 0.25 is exact in binary, so no rounding shows in the compared text.
  const OrderedJson full = {{"endpoint", "https://llm.example/v1"}, {"apiKey", "sk-custom-secret-0123456789"},
                            {"model", "local"},  {"maxTokens", 2147483647},
                            {"temperature", 1},  {"topP", 0.25}};
  ASSERT_EQ(call("api_save_custom_openai_config", {{"request", full}}), kOk);
  EXPECT_EQ(text("SELECT provider || '/' || model FROM settings"), "openai/gpt-4o");
  // Reads the raw column, because the command below gives the key back in clear and could not show
  // how it is stored.
  EXPECT_EQ(text("SELECT customOpenAIConfig FROM settings")->find("sk-custom-secret"), std::string::npos)
      << "the key is sealed at rest";
  EXPECT_EQ(call("api_get_custom_openai_config"),
            R"({"success":true,"data":{"endpoint":"https://llm.example/v1","apiKey":"sk-custom-secret-0123456789",)"
            R"("model":"local","maxTokens":2147483647,"temperature":1.0,"topP":0.25},"error":null})");
  EXPECT_ANSWER_MATCHES_SCHEMA("api_get_custom_openai_config", call("api_get_custom_openai_config"));
}

// A request that cannot be decoded rejects the whole call, with a text that names the argument and
// the command. This differs from failures inside the command, which come back in the envelope with
// success false.
TEST_F(ConnectionCommandsTest, RequestsThatDoNotDecodeAreRefusedBeforeTheCommandRuns) {
  const std::string save_refusal = "error: invalid args `request` for command `api_save_custom_openai_config`: ";
  const std::string test_refusal = "error: invalid args `request` for command `api_test_custom_openai_connection`: ";
  struct Case {
    std::string command;
    OrderedJson request;
    std::string expected;
  };
  // The number 4294967295 fits 32 unsigned bits but is above the i32 limit of 2147483647. For the
  // connection test, a missing apiKey and a null one are refused with different texts, while an
  // empty key is accepted, as the test of the chat request shows.
  const std::vector<Case> cases = {
      {"api_save_custom_openai_config", {{"endpoint", "e"}, {"model", "m"}, {"temperature", "1"}},
       save_refusal + "invalid type: expected f32 for `temperature`"},
      {"api_save_custom_openai_config", {{"endpoint", "e"}, {"model", "m"}, {"maxTokens", 4294967295u}},
       save_refusal + "invalid value: integer out of range for i32 for `maxTokens`"},
      {"api_save_custom_openai_config", {{"endpoint", "e"}}, save_refusal + "missing field `model`"},
      {"api_save_custom_openai_config", "e", save_refusal + "invalid type: expected struct SaveCustomOpenAIConfigRequest"},
      {"api_test_custom_openai_connection", {{"endpoint", "e"}, {"model", "m"}},
       test_refusal + "missing field `apiKey`"},
      {"api_test_custom_openai_connection", {{"endpoint", "e"}, {"apiKey", nullptr}, {"model", "m"}},
       test_refusal + "invalid type: null, expected a string"},
      {"api_test_custom_openai_connection", OrderedJson::array({"e", "k"}),
       test_refusal + "invalid length 2, expected struct TestCustomOpenAIConnectionRequest with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, {{"request", c.request}}), c.expected) << c.request.dump();
  // Decoding asks for the fields and their types, not for useful content.
  EXPECT_EQ(call("api_save_custom_openai_config", {{"request", {{"endpoint", ""}, {"model", ""}}}}), kOk)
      << "empty texts are accepted";
  // The values stand in the record's field order: endpoint "e", apiKey null, model "m", maxTokens
  // 7, temperature null, topP 0.5.
  EXPECT_EQ(call("api_save_custom_openai_config", {{"request", OrderedJson::array({"e", nullptr, "m", 7, nullptr, 0.5})}}),
            kOk)
      << "the array form";
}

// The stored text is cut off after the colon, so it cannot be parsed. The command still answers,
// which call_json checks, and the failure sits in the envelope's error. Only the start of the
// message is compared, as the parser's own words follow it.
TEST_F(ConnectionCommandsTest, ADamagedRecordIsReportedInsideTheEnvelope) {
  exec("INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig) "
       "VALUES ('1', 'openai', 'm', 'b', '{\"endpoint\":')");
  const OrderedJson answer = call_json("api_get_custom_openai_config", OrderedJson::object());
  EXPECT_EQ(answer["success"], false);
  EXPECT_TRUE(answer["data"].is_null());
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with(
      "Failed to get configuration: encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: "))
      << answer.dump();
  EXPECT_ANSWER_MATCHES_SCHEMA("api_get_custom_openai_config", answer);
}

// ---- The connection test -----------------------------------------------------------------------------------

TEST_F(ConnectionCommandsTest, ConnectionTestPostsOneTinyChatRequest) {
  // The reply is status 200 with a body that is no JSON, so the success expected below has to come
  // from the status alone.
  HttpStub stub([](const StubRequest&) { return StubReply{200, "not even json"}; });
  const auto test = [&](const std::string& endpoint, const std::string& key) {
    return call_json("api_test_custom_openai_connection",
                     {{"request", {{"endpoint", endpoint}, {"apiKey", key}, {"model", "m"}}}});
  };
  // The slashes at the end are dropped before the path is appended: "/v1///" becomes
  // "/v1/chat/completions".
  const OrderedJson answer = test(stub.base_url() + "/v1///", "");
  EXPECT_EQ(answer["success"], true);
  EXPECT_TRUE(answer["error"].is_null());
  EXPECT_EQ(answer["data"]["success"], true);
  EXPECT_TRUE(answer["data"]["error"].is_null());
  EXPECT_TRUE(answer["data"]["latencyMs"].is_number_unsigned());
  // With position 0, rfind matches only at the start, so this is a prefix check. It fixes the
  // field order and stops before the latency, which differs from run to run.
  EXPECT_EQ(util::to_compact(answer["data"]).rfind(R"({"success":true,"error":null,"latencyMs":)", 0), 0u);
  EXPECT_ANSWER_MATCHES_SCHEMA("api_test_custom_openai_connection", answer);
  auto sent = stub.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("authorization"), "Bearer") << "an empty key is still sent (the value's blank trimmed)";
  EXPECT_EQ(sent.body, R"({"model":"m","messages":[{"role":"user","content":"test"}],"max_tokens":5})");

  // The path is appended without looking at what the endpoint already ends with, so a full address
  // gets it twice.
  test(stub.base_url() + "/v1/chat/completions", "sk-k");
  sent = stub.requests().at(1);
  EXPECT_EQ(sent.target, "/v1/chat/completions/chat/completions");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-k");
}

// A failing server does not fail the command: the inner data carries success false and the error
// text, with the key taken out.
TEST_F(ConnectionCommandsTest, ConnectionTestFailuresAreRedactedAndCarriedInTheData) {
  HttpStub stub([](const StubRequest& req) {
    // The target is matched by its start because the command adds "/chat/completions". The
    // five-second delay is far beyond the 200 ms limit set below, so the limit ends the call, not
    // the reply.
    if (req.target.starts_with("/silent")) return StubReply{200, "{}", "application/json", 5000ms};
    return StubReply{401, R"({"error":"bad key sk-abcdefgh12345678"})"};
  });
  build_shell(closed_base(), 200ms);
  const auto test = [&](const std::string& endpoint) {
    return call_json("api_test_custom_openai_connection",
                     {{"request", {{"endpoint", endpoint}, {"apiKey", "sk-abcdefgh12345678"}, {"model", "m"}}}});
  };

  OrderedJson data = test(stub.base_url() + "/v1")["data"];
  EXPECT_EQ(data["success"], false);
  const std::string refused = data["error"];
  EXPECT_TRUE(refused.starts_with("Server returned 401 Unauthorized: ")) << refused;
  // The stub's body repeats the key. The marker must be there, and the next check looks for the
  // key without its "sk-" start, so masking only the first characters would fail.
  EXPECT_NE(refused.find("[redacted]"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("abcdefgh12345678"), std::string::npos) << refused;

  data = test(stub.base_url() + "/silent")["data"];
  EXPECT_EQ(data["success"], false);
  EXPECT_TRUE(data["error"].get<std::string>().starts_with("Connection failed: ")) << data.dump();
  // The latency counts the time waited until the limit, so a call that timed out reports at least
  // 200.
  EXPECT_GE(data["latencyMs"].get<std::uint64_t>(), 200u);

  // Created just before the last call, so the log checks below concern that call alone.
  LogCapture logs;
  // The address carries a user and password as well as a query, and nothing is expected to answer
  // there. Neither part may show up in the answer or in the log, although both describe a failed
  // connection to that address.
  const OrderedJson answer = test("http://u:pw@127.0.0.1:" + std::to_string(closed_port()) + "/v1?k=s");
  EXPECT_TRUE(answer["data"]["error"].get<std::string>().starts_with("Connection failed: ")) << answer.dump();
  EXPECT_ANSWER_MATCHES_SCHEMA("api_test_custom_openai_connection", answer);
  EXPECT_EQ(answer.dump().find("pw"), std::string::npos) << answer.dump();
  EXPECT_EQ(answer.dump().find("k=s"), std::string::npos) << answer.dump();
  EXPECT_FALSE(any_line_holds(logs, "pw"));
  EXPECT_FALSE(any_line_holds(logs, "k=s"));
  EXPECT_FALSE(any_line_holds(logs, "sk-abcdefgh12345678"));
  // Shows that the attempt was logged at all; without it, the three absences above would also hold
  // for an empty log.
  EXPECT_TRUE(any_line_holds(logs, "Testing Custom OpenAI connection to: "));
}

// ---- The local backend -------------------------------------------------------------------------------------

TEST(BackendClientTest, RequestsAreJsonOnTheFixedAddressWithTheirFailureTexts) {
  EXPECT_EQ(BackendTarget{}.base_url, "http://127.0.0.1:5191");
  EXPECT_EQ(BackendTarget{}.limits.total_timeout, std::chrono::milliseconds(30'000));
  HttpStub stub([](const StubRequest& req) {
    if (req.target == "/boom") return StubReply{500, "boom", "text/plain"};
    if (req.target == "/empty") return StubReply{200, ""};
    if (req.target == "/silent") return StubReply{200, "{}", "application/json", 5000ms};
    return StubReply{200, R"({"ok":true})"};
  });
  const BackendTarget target = backend_at(stub.base_url(), 300ms);
  LogCapture logs;

  // The method is given in lower case: it is sent as POST, while the log line keeps the caller's
  // spelling, "Making post request to".
  auto answered = make_api_request(target, "/save-profile", "post", std::string(R"({"email":"a@b.c"})"),
                                   std::string("tok-secret-77"), {{"X-Extra", "1"}});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(util::to_compact(*answered), R"({"ok":true})");
  auto sent = stub.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"email":"a@b.c"})");
  EXPECT_EQ(sent.header("authorization"), "Bearer tok-secret-77");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("x-extra"), "1");
  EXPECT_TRUE(any_line_holds(logs, "Making post request to: " + stub.base_url() + "/save-profile"));

  for (const auto& [method, verb] : std::vector<std::pair<std::string, std::string>>{
           {"get", "GET"}, {"Put", "PUT"}, {"DELETE", "DELETE"}}) {
    // None of these calls has a token, so each goes out unauthenticated; the warning about that is
    // checked after the loop.
    ASSERT_TRUE(make_api_request(target, "/x", method, std::nullopt, std::nullopt));
    EXPECT_EQ(stub.requests().back().method, verb);
    EXPECT_EQ(stub.requests().back().header("content-type"), "application/json") << "sent even without a body";
  }
  EXPECT_GE(logs.messages(util::LogLevel::Warn, "corvane::api::api").size(), 1u);
  EXPECT_EQ(logs.messages(util::LogLevel::Warn, "corvane::api::api").back(),
            "No auth token provided, making unauthenticated request");

  // Counts taken before the call show that an unknown method is refused without a request being
  // sent or an error being logged.
  const std::size_t before = stub.request_count();
  const std::size_t errors_before = logs.messages(util::LogLevel::Error, "corvane::api::api").size();
  EXPECT_EQ(make_api_request(target, "/x", "PATCH", std::nullopt, std::nullopt).error(),
            "Unsupported HTTP method: PATCH");
  EXPECT_EQ(stub.request_count(), before) << "nothing sent";
  EXPECT_EQ(logs.messages(util::LogLevel::Error, "corvane::api::api").size(), errors_before) << "not logged";

  // An error status is reported with its body. A 200 with an empty body fails later, at parsing,
  // and a timeout and a refused connection share the "Request failed: " start.
  EXPECT_EQ(make_api_request(target, "/boom", "POST", std::nullopt, std::nullopt).error(),
            "HTTP 500 Internal Server Error: boom");
  EXPECT_TRUE(make_api_request(target, "/empty", "POST", std::nullopt, std::nullopt)
                  .error()
                  .starts_with("Failed to parse JSON: "));
  EXPECT_TRUE(make_api_request(target, "/silent", "POST", std::nullopt, std::nullopt)
                  .error()
                  .starts_with("Request failed: "))
      << "a listener that never answers ends at the total limit";
  EXPECT_TRUE(make_api_request(backend_at(closed_base()), "/x", "POST", std::nullopt, std::nullopt)
                  .error()
                  .starts_with("Request failed: "));
  // Covers the whole test: the token went out with the first request and must not be in any
  // message captured since.
  EXPECT_FALSE(any_line_holds(logs, "tok-secret-77"));
}

// Both bodies are 5000 bytes against a cap of 4096. With status 200 the call fails as a read
// failure; with status 500 the status is still reported and "Unknown error" takes the place of the
// body that could not be read.
TEST(BackendClientTest, BodiesOverTheCapAreReadFailuresOrUnknownErrors) {
  HttpStub stub([](const StubRequest& req) {
    return StubReply{req.target == "/big-error" ? 500u : 200u, std::string(5000, 'x'), "text/plain"};
  });
  BackendTarget target = backend_at(stub.base_url());
  target.limits.max_body_bytes = 4096;
  EXPECT_TRUE(make_api_request(target, "/big", "GET", std::nullopt, std::nullopt)
                  .error()
                  .starts_with("Failed to read response: "));
  EXPECT_EQ(make_api_request(target, "/big-error", "GET", std::nullopt, std::nullopt).error(),
            "HTTP 500 Internal Server Error: Unknown error");
}

TEST_F(ConnectionCommandsTest, ProfileCommandsPostTheirBodiesAndReadTheProfile) {
  std::string profile = R"({"id":"p1","email":"a@b.c","created_at":"2025-01-01","updated_at":"2025-01-02","x":1})";
  // The handler holds the profile text by reference, so the test changes the next reply by
  // assigning to it, without a new stub or shell. Assign only between calls, when no request is
  // being answered.
  HttpStub stub([&profile](const StubRequest& req) {
    if (req.target == "/get-profile") return StubReply{200, profile};
    if (req.target == "/save-profile") return StubReply{200, R"({"saved":true})"};
    return StubReply{404, "not found", "text/plain"};
  });
  build_shell(stub.base_url());

  // The answer is built from the known fields in a fixed order: the absent name, company and
  // position become null, and the extra "x" is dropped.
  EXPECT_EQ(call("api_get_profile", {{"email", "a@b.c"}, {"authToken", "tok"}}),
            R"({"id":"p1","name":null,"email":"a@b.c","company":null,"position":null,)"
            R"("created_at":"2025-01-01","updated_at":"2025-01-02"})");
  auto sent = stub.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"email":"a@b.c"})");
  EXPECT_EQ(sent.header("authorization"), "Bearer tok");

  profile = R"({"id":"p1","created_at":"2025-01-01","updated_at":"2025-01-02"})";
  EXPECT_EQ(call("api_get_profile", {{"email", "a@b.c"}}), "error: Failed to parse JSON: missing field `email`");
  EXPECT_FALSE(stub.requests().back().header("authorization")) << "no token, no header";
  // A repeated field is an error; the later "p2" does not silently win.
  profile = R"({"id":"p1","id":"p2","email":"a@b.c","created_at":"c","updated_at":"u"})";
  EXPECT_TRUE(call("api_get_profile", {{"email", "a@b.c"}}).starts_with("error: Failed to parse JSON: duplicate field"));
  profile = "[]";
  EXPECT_TRUE(call("api_get_profile", {{"email", "a@b.c"}}).find("struct Profile") != std::string::npos);

  // Unlike the profile, this answer is passed through as the backend sent it. The body holds only
  // the email, as fields that were not given are left out.
  EXPECT_EQ(call("api_save_profile", {{"email", "a@b.c"}}), R"({"saved":true})");
  EXPECT_EQ(stub.requests().back().body, R"({"email":"a@b.c"})");
  // The stub has no route for this path and answers 404, but it still records the request, so the
  // path and body can be checked.
  EXPECT_EQ(call("api_update_profile", {{"email", "a@b.c"}, {"company", "Co"}, {"position", "Lead"}}),
            "error: HTTP 404 Not Found: not found");
  sent = stub.requests().back();
  EXPECT_EQ(sent.target, "/update-profile");
  EXPECT_EQ(sent.body, R"({"email":"a@b.c","company":"Co","position":"Lead"})");

  build_shell(closed_base());
  for (const char* command : {"api_get_profile", "api_save_profile"}) {
    EXPECT_TRUE(call(command, {{"email", "a@b.c"}}).starts_with("error: Request failed: ")) << command;
  }
}

// Any HTTP answer proves that something is listening, so a 404 counts as reachable and only a
// failed request is an error. The first check forwards the token it is given; the debug one sends
// none.
TEST_F(ConnectionCommandsTest, BackendChecksCountAnyStatusAsReachable) {
  HttpStub stub([](const StubRequest&) { return StubReply{404, "{\"detail\":\"Not Found\"}"}; });
  build_shell(stub.base_url());
  EXPECT_EQ(call("test_backend_connection", {{"authToken", "tok"}}), R"("Backend is reachable. Status: 404 Not Found")");
  EXPECT_EQ(stub.requests().back().method, "GET");
  EXPECT_EQ(stub.requests().back().target, "/docs");
  EXPECT_EQ(stub.requests().back().header("authorization"), "Bearer tok");
  EXPECT_EQ(call("debug_backend_connection"),
            "\"Backend connection successful! Status: 404 Not Found, URL: " + stub.base_url() + "\"");
  EXPECT_FALSE(stub.requests().back().header("authorization"));

  build_shell(closed_base());
  EXPECT_TRUE(call("test_backend_connection").starts_with("error: Failed to connect to backend: "));
  EXPECT_TRUE(call("debug_backend_connection").starts_with("error: Backend connection failed: "));
}

// ---- External links ----------------------------------------------------------------------------------------

TEST_F(ConnectionCommandsTest, OnlyWebLinksReachTheOpenerInTheirNormalisedForm) {
  // Normalising lowers the scheme and host, gives an empty path its "/" and turns the blank into
  // %20. The opener receives that form, not the text the caller typed.
  EXPECT_EQ(call("open_external_url", {{"url", "HTTPS://EXAMPLE.COM"}}), "null");
  EXPECT_EQ(call("open_external_url", {{"url", "http://Example.com/a b?q=1"}}), "null");
  EXPECT_EQ(shell_->opened(), (std::vector<std::string>{"https://example.com/", "http://example.com/a%20b?q=1"}));
  // Two different refusals: a link with another scheme is named by that scheme, while a text with
  // no scheme at all, such as "example.com", already fails as a URL.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"mailto:a@b.c", "error: Only http and https URLs are supported, got 'mailto'"},
      {"file:///tmp/a", "error: Only http and https URLs are supported, got 'file'"},
      {"corvanezyle://open", "error: Only http and https URLs are supported, got 'corvanezyle'"},
      {"example.com", "error: Invalid URL: not an absolute URL"},
      {"", "error: Invalid URL: not an absolute URL"},
  };
  for (const auto& [url, expected] : refused) EXPECT_EQ(call("open_external_url", {{"url", url}}), expected) << url;
  EXPECT_EQ(shell_->opened().size(), 2u) << "refused links never reach the opener";
}

TEST(ExternalLinksTest, AnOpenerFailureIsReported) {
  std::vector<std::string> given;
  // Stands in for the system's opener: it notes the link it was handed and then fails. The test
  // can so check that the failure's text is passed on behind a prefix and that the link arrived
  // normalised.
  auto failing = [&given](std::string_view url) -> util::Status {
    given.emplace_back(url);
    return util::fail("xdg-open exited with status 3");
  };
  EXPECT_EQ(open_external_url("https://example.com", failing).error(),
            "Failed to open URL: xdg-open exited with status 3");
  EXPECT_EQ(given, std::vector<std::string>{"https://example.com/"});
}

}  // namespace
}  // namespace corvane::api
