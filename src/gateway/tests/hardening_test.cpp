// The outer layers on the in-memory router: the API-on gate, the hardening refusals (Origin, peer, Host) and the
// outcome classes the recorder counts.
#include "gateway/server/hardening.h"

#include <gtest/gtest.h>

#include "gateway/integrations/kill_switch.h"
#include "gateway/server/served_router.h"
#include "gateway/integrations/switches.h"
#include "gateway/tests/gateway_test_support.h"

namespace corvane::gateway {
namespace {

using testing::fake_layers;
using testing::LayerCalls;
using testing::run_task;

TEST(IsAllowedHostTest, TableOfHosts) {
  struct Case {
    const char* host;
    bool lan;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", false, true},        {"LOCALHOST:8420", false, true},   {"LocalHost", false, true},
      {"127.0.0.1", false, true},        {"127.0.0.1:8420", false, true},   {"[::1]:8420", false, true},
      {"[::1]", false, true},            {"[::1]evil", false, true},        {"::1", false, false},
      {"localhost.", false, false},      {"127.0.0.1.", false, false},      {"127.0.0.2", false, false},
      {"[", false, false},               {":8420", false, false},           {"", false, false},
      {"example.com", false, false},     {"192.168.1.20", false, false},    {"[127.0.0.1", false, false},
      {"192.168.1.20:8421", true, true}, {"10.1.2.3", true, true},          {"172.31.0.1", true, true},
      {"172.16.0.1:1", true, true},      {"172.32.0.1", true, false},       {"169.254.1.1", true, false},
      {"100.64.0.1", true, false},       {"127.0.0.2", true, false},        {"meeting-box.local", true, false},
      {"[fd00::1]", true, false},        {"192.168.1.20.", true, false},    {"010.1.2.3", true, false},
      {"localhost:8421", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_host(c.host, c.lan), c.allowed) << '"' << c.host << "\" lan=" << c.lan;
  }
}

// The served router with the fake credential layer: "read" is a valid token.
class OuterLayersTest : public ::testing::Test {
 protected:
  // Saves the process-wide switch before anything can fail: a failed ASSERT skips the test body,
  // but TearDown still runs and needs the saved value.
  void SetUp() override {
    saved_enabled_ = GATEWAY_ENABLED.load();
    GATEWAY_ENABLED = true;
    // Builds one router per flag value. Both get the same calls_, so the counters add up requests
    // sent to either router.
    for (bool lan : {false, true}) {
      GatewayState state;
      state.lan_enabled = lan;
      auto built = build_served_router(state, fake_layers(calls_));
      ASSERT_TRUE(built) << built.error();
      (lan ? lan_ : loopback_).emplace(std::move(*built));
    }
  }
  // Some tests turn the switch off halfway, so without this the next test in the process would
  // start with whatever value they left.
  void TearDown() override { GATEWAY_ENABLED = saved_enabled_; }

  // Blocks until the router has answered, which is why the lambda may capture locals by reference.
  // The request is taken by value, so a test can send the same named request repeatedly.
  GatewayResponse send(GatewayRequest request, bool lan = false) {
    const ServedRouter& router = lan ? *lan_ : *loopback_;
    return run_task(runtime_, [&]() { return router.handle(std::move(request)); });
  }

  static GatewayRequest request(http::verb method, std::string_view target,
                                std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
    return make_request(method, target, {}, headers);
  }

  // Sets the remote address the peer check sees. IPv4 and IPv6 text both work, malformed text
  // throws, and the port is only a filler.
  static GatewayRequest with_peer(GatewayRequest request, std::string_view peer) {
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(std::string(peer)), 50000);
    return request;
  }

  // Gives an empty string when the body is not JSON or has no error member, so a comparison with
  // an expected code fails with a readable message.
  static std::string code(const GatewayResponse& response) {
    auto parsed = util::parse_strict(response.message.body());
    if (!parsed || !parsed->contains("error")) return "";
    return (*parsed)["error"]["code"].get<std::string>();
  }

  shell::Runtime runtime_{2, 1};
  std::shared_ptr<LayerCalls> calls_ = std::make_shared<LayerCalls>();
  // Optional because the routers exist only once SetUp has built them; send dereferences them
  // without a check.
  std::optional<ServedRouter> loopback_;
  std::optional<ServedRouter> lan_;
  bool saved_enabled_ = false;
};

TEST_F(OuterLayersTest, ApiOffRefusesEverythingBeforeHardeningAndAuthentication) {
  GATEWAY_ENABLED = false;
  // Public rows, a valid token and an Origin that would otherwise give 403 all have to end in the
  // same 503, which shows that the switch is consulted first.
  const GatewayRequest requests[] = {
      request(http::verb::get, "/health", {{"Host", "127.0.0.1:8420"}}),
      request(http::verb::post, "/v1/pair/request", {{"Host", "127.0.0.1:8420"}}),
      request(http::verb::get, "/v1/pair/abc", {{"Host", "127.0.0.1:8420"}}),
      request(http::verb::get, "/v1/meetings", {{"Host", "127.0.0.1:8420"}, {"Authorization", "Bearer read"}}),
      request(http::verb::get, "/health", {{"Host", "127.0.0.1:8420"}, {"Origin", "https://evil.example"}}),
  };
  for (const auto& r : requests) {
    auto response = send(r);
    EXPECT_EQ(response.message.result_int(), 503u) << r.head.target();
    EXPECT_EQ(code(response), "api_disabled");
    auto body = util::parse_strict(response.message.body()).value();
    EXPECT_EQ(body["error"]["message"], "The Automation API is off. Enable it in Settings > Integrations.");
    EXPECT_EQ(body["error"]["retryable"], false);
    // The refusal carries no denial reason, unlike one that comes from the credential layer.
    EXPECT_FALSE(response.denial.has_value());
  }
  EXPECT_EQ(calls_->authenticate, 0);
}

// The presence of the header decides, not its value: an empty Origin, "null" and the gateway's own
// address are all refused.
TEST_F(OuterLayersTest, AnyOriginIsForbiddenEvenOnPublicRowsAndWithAToken) {
  for (const char* origin : {"", "null", "http://127.0.0.1:8420"}) {
    for (const char* target : {"/health", "/v1/meetings"}) {
      auto response = send(request(http::verb::get, target,
                                   {{"Host", "127.0.0.1:8420"}, {"Origin", origin}, {"Authorization", "Bearer read"}}));
      EXPECT_EQ(response.message.result_int(), 403u) << '"' << origin << "\" " << target;
      EXPECT_EQ(code(response), "forbidden");
      EXPECT_EQ(util::parse_strict(response.message.body()).value()["error"]["message"], "Forbidden");
    }
  }
  EXPECT_EQ(calls_->authenticate, 0);
  // The refusal happens outside the audit layer too, so these requests leave no audit call.
  EXPECT_EQ(calls_->audit, 0);
}

TEST_F(OuterLayersTest, HostHeaderAndTargetAuthority) {
  EXPECT_EQ(send(request(http::verb::get, "/health", {{"Host", "LOCALHOST:8420"}})).message.result_int(), 200u);
  EXPECT_EQ(send(request(http::verb::get, "/health", {{"Host", "localhost."}})).message.result_int(), 403u);
  // Bytes outside visible ASCII refuse whatever the flag.
  for (bool lan : {false, true}) {
    // Without the extra byte both hosts would pass. A hex escape takes in every hex digit that
    // follows it, so the escape has to stay at the end of the literal.
    EXPECT_EQ(send(request(http::verb::get, "/health", {{"Host", "localhost\x7f"}}), lan).message.result_int(), 403u);
    EXPECT_EQ(send(request(http::verb::get, "/health", {{"Host", "localhost\xc3\xa9"}}), lan).message.result_int(),
              403u);
  }
  EXPECT_EQ(send(request(http::verb::get, "/health", {{"Host", "192.168.1.20:8421"}}), true).message.result_int(),
            200u);
  EXPECT_EQ(send(request(http::verb::get, "/health", {{"Host", "192.168.1.20:8421"}}), false).message.result_int(),
            403u);

  // Two Host fields, even two allowed ones, are a malformed request.
  for (bool lan : {false, true}) {
    GatewayRequest twice = make_request(http::verb::get, "/health");
    // insert appends a second field, where set would replace the first and leave a request with
    // one Host.
    twice.head.insert(http::field::host, "127.0.0.1:8420");
    // The second value depends on the flag so that each Host would pass alone; the 400 can then
    // come only from there being two.
    twice.head.insert(http::field::host, lan ? "192.168.1.20:8421" : "127.0.0.1:8420");
    auto refused = send(std::move(twice), lan);
    EXPECT_EQ(refused.message.result_int(), 400u);
    EXPECT_EQ(code(refused), "bad_request");
  }

  // No Host: the authority of an absolute-form target decides; with neither, only the loopback-only flag passes.
  GatewayRequest absolute = make_request(http::verb::get, "/health");
  absolute.target_authority = "127.0.0.1:8420";
  EXPECT_EQ(send(absolute).message.result_int(), 200u);
  absolute.target_authority = "evil.example";
  EXPECT_EQ(send(absolute).message.result_int(), 403u);

  GatewayRequest http10 = make_request(http::verb::get, "/health");
  // Beast writes HTTP/1.0 as 10. That version does not require a Host, so its absence is not
  // malformed here.
  http10.head.version(10);
  EXPECT_EQ(send(http10, false).message.result_int(), 200u);
  EXPECT_EQ(send(http10, true).message.result_int(), 403u);
}

TEST_F(OuterLayersTest, PeerRangesApplyOnlyWithTheLanFlag) {
  struct Case {
    const char* peer;
    bool allowed;
  };
  const Case cases[] = {
      {"172.16.0.1", true},       {"169.254.3.4", true},     {"10.0.0.1", true},     {"127.0.0.1", true},
      {"192.168.1.2", true},      {"fd12::1", true},         {"fe80::1", true},      {"::1", true},
      {"172.15.255.255", false},  {"8.8.8.8", false},        {"172.32.0.1", false},  {"2001:db8::1", false},
      {"::ffff:192.168.1.2", false}, {"fec0::1", false},
  };
  for (const auto& c : cases) {
    auto on_lan = send(with_peer(request(http::verb::get, "/health", {{"Host", "127.0.0.1"}}), c.peer), true);
    EXPECT_EQ(on_lan.message.result_int(), c.allowed ? 200u : 403u) << c.peer;
    auto loopback_only = send(with_peer(request(http::verb::get, "/health", {{"Host", "127.0.0.1"}}), c.peer), false);
    EXPECT_EQ(loopback_only.message.result_int(), 200u) << c.peer;
  }
}

// Redirects count as Ok and only 401 and 403 as Denied. A 404 or 503 is Failed, although the 503
// may be the switch's deliberate refusal.
TEST(OutcomeClassTest, ByStatusAlone) {
  using analytics::OutcomeClass;
  const std::pair<unsigned, OutcomeClass> cases[] = {
      {200, OutcomeClass::Ok},     {204, OutcomeClass::Ok},     {302, OutcomeClass::Ok},
      {304, OutcomeClass::Ok},     {401, OutcomeClass::Denied}, {403, OutcomeClass::Denied},
      {400, OutcomeClass::Failed}, {404, OutcomeClass::Failed}, {409, OutcomeClass::Failed},
      {422, OutcomeClass::Failed}, {500, OutcomeClass::Failed}, {503, OutcomeClass::Failed},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(outcome_class(status), expected) << status;
}

TEST_F(OuterLayersTest, EveryResponseIsCountedOnceWithItsReason) {
  auto& rollup = analytics::request_outcomes();
  // The counters are shared by the whole process and already hold earlier tests' requests, so only
  // differences from this snapshot mean anything.
  const auto before = rollup.counts();
  send(request(http::verb::get, "/health", {{"Host", "127.0.0.1"}}));                                   // ok
  send(request(http::verb::get, "/v1/nothing", {{"Host", "127.0.0.1"}, {"Authorization", "Bearer read"}}));  // 404
  send(request(http::verb::get, "/v1/meetings", {{"Host", "127.0.0.1"}}));                              // 401
  send(request(http::verb::get, "/health", {{"Host", "evil.example"}}));                                 // 403
  // Turned off only for the last request; earlier it would make the others 503 as well.
  GATEWAY_ENABLED = false;
  send(request(http::verb::get, "/health", {{"Host", "127.0.0.1"}}));                                   // 503
  const auto after = rollup.counts();
  EXPECT_EQ(after.ok - before.ok, 1u);
  // The 401 and the 403 make two denials.
  EXPECT_EQ(after.denied - before.denied, 2u);
  EXPECT_EQ(after.denied_unauthorized - before.denied_unauthorized, 1u);  // the hardening 403 carries no reason
  // The 404 and the 503 from the switch.
  EXPECT_EQ(after.failed - before.failed, 2u);
}

}  // namespace
}  // namespace corvane::gateway

namespace corvane::gateway {
namespace {

TEST(ShutdownPollTest, ReadsTheSwitchAtOnceAndAfterEveryInterval) {
  shell::Runtime runtime{1, 1};
  const bool saved = GATEWAY_ENABLED.load();
  std::vector<std::chrono::milliseconds> slept;
  // Stands in for the real wait: it records the interval and returns at once, so the test takes no
  // real time.
  auto sleeper = [&slept](std::chrono::milliseconds interval) -> shell::Task<void> {
    slept.push_back(interval);
    // Turning the switch off during the third wait means the poll must read it again after that
    // wait and stop, giving exactly three entries.
    if (slept.size() == 3) GATEWAY_ENABLED = false;
    co_return;
  };
  GATEWAY_ENABLED = false;
  testing::run_task(runtime, [&]() { return shutdown_when_disabled(sleeper); });
  EXPECT_TRUE(slept.empty());  // already off: no wait at all

  GATEWAY_ENABLED = true;
  testing::run_task(runtime, [&]() { return shutdown_when_disabled(sleeper); });
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(200)));
  // This test has no fixture to restore the switch. The checks above are EXPECTs, which do not
  // return early, so a failed one still reaches this line.
  GATEWAY_ENABLED = saved;
}

}  // namespace
}  // namespace corvane::gateway
