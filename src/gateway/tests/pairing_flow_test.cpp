// A device pairs over the real listeners: it asks over the LAN listener from 192.168.77.1, the user approves, the
// device collects its token and uses it once its connection is switched on; a caller on this computer is sent
// to the loopback credential instead. Peers outside loopback exist only in a network namespace of the test's own
// (`unshare -rn`): the test runs itself again inside one, where `lo` also carries 192.168.77.1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "database/app_state.h"
#include "gateway/auth/auth.h"
#include "gateway/auth/consumer_store.h"
#include "gateway/pairing/pairing_commands.h"
#include "gateway/routes/pair.h"
#include "gateway/lifecycle/runtime.h"
#include "gateway/lifecycle/schema.h"
#include "gateway/server/server.h"
#include "gateway/integrations/switches.h"
#include "gateway/tests/fake_seam.h"
#include "gateway/tests/gateway_test_support.h"
#include "gateway/tests/listener_test_support.h"
#include "shell/headless/headless_shell.h"

namespace corvane::gateway {
namespace {

using testing::Client;
using testing::eventually;
using testing::FakeGatewayDeps;
using testing::free_port;
using testing::make_tls_pair;
using testing::program;
using testing::QuietSink;
using testing::run_program;
using testing::run_task;
using database::Value;

// Marks the inner run. Only its presence is tested, not its value; without it the child would
// start a child of its own.
constexpr const char* kPairingInNamespace = "CORVANE_GATEWAY_PAIRING_IN_NETNS";
constexpr const char* kDevice = "192.168.77.1";

// A reply of `curl` from the device's address: the status line's code and the body.
struct Answer {
  std::string code;
  std::string body;
};
// Binding curl to kDevice makes the listener see that address as the peer and not a loopback one.
// The option -k accepts the certificate made for this test, and -w adds a newline and the status
// code after the body.
Answer curl_from_device(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"curl", "-sk", "--max-time", "20", "--interface", kDevice, "-w", "\n%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto done = run_program(argv);
  // Searching from the end keeps newlines inside the body intact: a body, a newline and 200 split
  // at the last newline into the body and "200".
  const auto cut = done.stdout_data.rfind('\n');
  // No newline means that curl did not get to write its last line. The code stays empty, so a
  // check for "200" fails, and its message shows what curl printed.
  if (cut == std::string::npos) return {"", done.stdout_data + done.stderr_data};
  return {done.stdout_data.substr(cut + 1), done.stdout_data.substr(0, cut)};
}

// Text that does not parse, a missing key and a value that is not a string all give "", so callers
// need a single comparison.
std::string field(const std::string& body, const char* key) {
  auto parsed = util::parse_strict(body);
  if (!parsed || !parsed->contains(key) || !(*parsed)[key].is_string()) return "";
  return (*parsed)[key].get<std::string>();
}

TEST(PairingFlow, ADevicePairsOverTheLanListenerAndALocalCallerIsTurnedAway) {
  if (std::getenv(kPairingInNamespace) == nullptr) {
    // Tries out a namespace with a command that does nothing. Where the system does not allow one,
    // the test is skipped instead of failing.
    auto probe = run_program({"unshare", "-rn", "true"});
    if (!probe.status.exited() || probe.status.code() != 0) {
      GTEST_SKIP() << "no network namespace: " << probe.stderr_data;
    }
    // The link leads to the running test binary, so the child runs this same build whatever its
    // path.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The option -n gives the child a network of its own, and -r maps its user to root there,
    // which it needs to set up lo. The filter keeps it to this one test.
    auto child = util::ChildGuard::spawn(
        {program("unshare"), "-rn", self,
         "--gtest_filter=PairingFlow.ADevicePairsOverTheLanListenerAndALocalCallerIsTurnedAway"},
        {.pipe_stdout = true, .pipe_stderr = true, .environment = {{kPairingInNamespace, "1"}}});
    ASSERT_TRUE(child) << child.error();
    auto output = std::move(*child).wait_with_output();
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->status.exited() && output->status.code() == 0) << output->stdout_data << output->stderr_data;
    // An exit code of 0 is not enough, since gtest also returns it when the test was skipped or
    // the filter matched nothing. The line with one passed test shows that the inner run really
    // happened.
    EXPECT_NE(output->stdout_data.find("[  PASSED  ] 1 test"), std::string::npos) << output->stdout_data;
    // The outer process stops here, and the rest runs only inside the namespace.
    return;
  }
  // In a new network namespace lo starts switched off and without the device's address, so both
  // commands must succeed before anything can listen or connect.
  for (std::vector<std::string> command : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                                           {"ip", "addr", "add", std::string(kDevice) + "/32", "dev", "lo"}}) {
    auto done = run_program(command);
    ASSERT_TRUE(done.status.exited() && done.status.code() == 0) << done.stderr_data;
  }

  // The application: its database state (for the approval) and the gateway's seam over the same pool.
  util::testing::TempDir tmp("cz-pairing-flow");
  shell::ShellHooks hooks;
  hooks.app_data_dir = [app = tmp.path() / "app"] { return util::Result<std::filesystem::path>(app); };
  auto shell = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(shell) << shell.error();
  auto manager = database::DatabaseManager::open((tmp.path() / "corvane_meetings.sqlite").string(),
                                                 (tmp.path() / "corvane_meetings.db").string());
  ASSERT_TRUE(manager) << manager.error().text();
  auto app = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
  const database::Pool pool = app->database_manager.pool();
  ASSERT_TRUE(ensure_gateway_schema(pool));
  ASSERT_TRUE(pairing_store::ensure_pairing_claim_schema(pool));
  // This test sets no clocks of its own, so the deadline is taken from the real time, ten minutes
  // ahead.
  ASSERT_TRUE(pool.execute("INSERT INTO pairing_window (id, deadline) VALUES (1, ?)",
                           {Value(util::rfc3339(util::now_utc() + std::chrono::minutes(10)))}));
  (*shell)->state().manage(app);
  auto deps = std::make_shared<FakeGatewayDeps>(**shell, std::make_shared<database::Pool>(pool));

  // Both listeners of one live generation, local-network access on.
  GatewayRuntime runtime_record(std::make_unique<QuietSink>());
  // The generation has to be read here, because the record is moved away on the next line. Both
  // listeners get this number.
  const std::uint64_t generation = runtime_record.start().value();
  ASSERT_TRUE(set_gateway_runtime(std::move(runtime_record)));
  // Has to be on while the listeners run: turning it off at the end of the test is what stops
  // them.
  GATEWAY_ENABLED = true;
  GatewayState state;
  state.deps = deps;
  state.lan_enabled = true;
  ListenerOptions options;
  options.layers = auth::auth_layers();
  const auto tls = make_tls_pair(tmp.path());
  const std::uint16_t lan_port = free_port();
  const std::uint16_t loopback_port = free_port();
  // The tasks hold references to this counter and to the state, options and certificate. These are
  // declared before the runtime, so they are destroyed after it.
  std::atomic<int> ended{0};
  shell::Runtime listeners{4, 2};
  listeners.spawn_task([&]() -> shell::Task<void> {
    co_await serve_https(state, fmt::format("0.0.0.0:{}", lan_port), tls.certificate, tls.key, generation, options);
    ++ended;
  });
  listeners.spawn_task([&]() -> shell::Task<void> {
    co_await serve_http(state, fmt::format("127.0.0.1:{}", loopback_port), generation, options);
    ++ended;
  });
  // Waits for both listeners, the LAN one by its generation, since a request sent before they are
  // bound would be refused.
  ASSERT_TRUE(eventually([&] { return LISTENERS_BOUND.load() && LAN_BOUND_GENERATION.load() == generation; }));

  const std::string base = fmt::format("https://{}:{}", kDevice, lan_port);
  auto asked = curl_from_device(base + "/v1/pair/request", {"-H", "Content-Type: application/json", "-d",
                                                            R"({"client_name":"phone","scopes":["read","write"]})"});
  ASSERT_EQ(asked.code, "200") << asked.body;
  const std::string id = field(asked.body, "pairing_id");
  ASSERT_FALSE(id.empty()) << asked.body;
  // For statements with a single placeholder, which is bound to the pairing id. A failed query and
  // a missing row both give an empty string.
  auto text_of = [&](const char* sql) {
    auto c = pool.acquire();
    auto found = (*c)->query_optional<std::string>(sql, std::vector<Value>{Value(id)},
                                                   [](const database::Statement& s) { return s.get_text(0); });
    return found && *found ? **found : std::string();
  };
  // Shows that the request really came from outside loopback; otherwise the route would have
  // refused it.
  EXPECT_EQ(text_of("SELECT peer_ip FROM pairing_requests WHERE id = ?"), kDevice);
  EXPECT_EQ(curl_from_device(base + "/v1/pair/" + id).body, R"({"status":"pending"})");

  // The approval is a task, so it is run to its end on the shell's runtime before the device polls
  // again. The device asked for read and write and is granted read.
  auto approved = run_task((*shell)->runtime(), [&]() { return approve_pairing(**shell, id, {"read"}); });
  ASSERT_TRUE(approved) << approved.error();

  // The first poll after the approval carries the token and the second does not, so the test keeps
  // it from this reply.
  auto collected = curl_from_device(base + "/v1/pair/" + id);
  ASSERT_EQ(collected.code, "200") << collected.body;
  EXPECT_EQ(field(collected.body, "status"), "active");
  const std::string token = field(collected.body, "token");
  ASSERT_EQ(token.size(), 43u) << collected.body;
  EXPECT_EQ(curl_from_device(base + "/v1/pair/" + id).body, R"({"status":"active"})");

  // The new device is switched off until the user turns it on.
  const std::vector<std::string> bearer{"-H", "Authorization: Bearer " + token};
  // The refusal is a 403 that names the disabled consumer, so the token itself was recognised.
  auto refused = curl_from_device(base + "/openapi.json", bearer);
  EXPECT_EQ(refused.code, "403");
  EXPECT_NE(refused.body.find(auth::CONSUMER_DISABLED), std::string::npos) << refused.body;
  // Finds the device's consumer by way of the token that the pairing row points to.
  const std::string consumer = text_of(
      "SELECT t.consumer_id FROM gateway_tokens t JOIN pairing_requests p ON p.token_id = t.id WHERE p.id = ?");
  ASSERT_FALSE(consumer.empty());
  ASSERT_TRUE(consumer_store::set_enabled(pool, consumer, true));
  // The same token works once the consumer is enabled, with no new pairing.
  EXPECT_EQ(curl_from_device(base + "/openapi.json", bearer).code, "200");

  // A caller on this computer, on the loopback listener.
  Client local(loopback_port);
  ASSERT_TRUE(local.connected());
  // The body is valid and the window is still open, so the 400 below comes from the caller's
  // loopback address.
  const std::string body = R"({"client_name":"laptop","scopes":["read"]})";
  ASSERT_TRUE(local.send(fmt::format("POST /v1/pair/request HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                                     "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                     loopback_port, body.size(), body)));
  auto reply = local.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 400u);
  EXPECT_NE(reply->body().find(LOOPBACK_PAIRING_REFUSAL), std::string::npos) << reply->body();

  // Clearing the flag ends both serve tasks. The test waits until both have returned before it
  // closes the pool that they work on.
  GATEWAY_ENABLED = false;
  EXPECT_TRUE(eventually([&] { return ended.load() == 2; }));
  app->database_manager.pool().close();
}

}  // namespace
}  // namespace corvane::gateway
