// The webhook routes through the router with the real authentication, audit and scope layers over a real
// gateway database: the create checks in their order, what a create stores and announces, ownership, listing,
// deletion, the delivery log and the test delivery. Host names resolve through a table (egress_test_support.h);
// the only address ever dialled is the loopback stub, opened through the local allowlist.
#include "gateway/routes/webhooks.h"

#include <gtest/gtest.h>

#include <regex>

#include "gateway/integrations/egress_consent.h"
#include "gateway/tests/auth_test_support.h"
#include "gateway/tests/egress_test_support.h"
#include "gateway/tests/listener_test_support.h"
#include "gateway/webhooks/store.h"
#include "util/testing/answer_schema.h"
#include "util/testing/http_stub.h"

namespace corvane::gateway {
namespace {

using database::Value;
using testing::ip;
using util::OrderedJson;
namespace webhook_store = webhooks::store;

class WebhookRoutesTest : public testing::GatewayAuthTest {
 protected:
  void SetUp() override {
    GatewayAuthTest::SetUp();
    build();
    webhooks::delivery::DeliveryOptions options;
    options.resolve = testing::table_resolver({{"hooks.example", {ip("127.0.0.1")}},
                                               {"private.example", {ip("93.184.216.34"), ip("10.0.0.5")}},
                                               {"public.example", {ip("93.184.216.34")}}});
    options.attempt_timeout = std::chrono::milliseconds(3000);
    ASSERT_TRUE(shell_->state().manage(std::make_shared<webhooks::delivery::DeliveryOptions>(options)));
    owner_ = provision({"read"});
  }

  GatewayResponse request(http::verb method, const std::string& target, const std::string& token,
                          const std::string& body = {}) {
    GatewayRequest r = make_request(method, target, body, {{"Content-Type", "application/json"}});
    r.head.set(http::field::authorization, "Bearer " + token);
    r.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 50000);
    return send(std::move(r));
  }
  GatewayResponse create(const OrderedJson& body, const std::string& token = "") {
    return request(http::verb::post, "/v1/webhooks", token.empty() ? owner_.token.raw : token, body.dump());
  }
  static OrderedJson body_of(const GatewayResponse& response) { return OrderedJson::parse(response.message.body()); }
  static OrderedJson hook(const std::string& url, OrderedJson events = {"job.completed"}) {
    return {{"url", url}, {"events", std::move(events)}};
  }
  std::vector<std::pair<std::string, OrderedJson>> approval_events() {
    std::vector<std::pair<std::string, OrderedJson>> out;
    for (auto& e : deps_->fake_host->emitted_events()) {
      if (e.first != EGRESS_APPROVAL_REQUEST_EVENT) continue;
      EXPECT_EVENT_MATCHES_SCHEMA(e.first, e.second);
      out.push_back(e);
    }
    return out;
  }
  // A subscription row of `token` written directly, with its own creation time.
  void stored(const std::string& id, const std::string& token, const std::string& created_at,
              const std::string& url = "https://public.example/h") {
    exec("INSERT INTO webhook_subscriptions (id, owner_token_id, url, events, delivery_mode, hmac_secret, created_at) "
         "VALUES (?, ?, ?, 'job.completed', 'at-least-once', 'secret-of-' || ?, ?)",
         {id, token, url, id, created_at});
  }

  testing::LiveEgress egress_;
  Credential owner_;
};

TEST_F(WebhookRoutesTest, CreateRefusesInTheOrderOfItsChecks) {
  struct Case {
    const char* name;
    OrderedJson body;
    std::vector<std::string> token_scopes;  // empty: the owner's read token
    unsigned status;
    std::string code;
    std::string message;
  };
  const std::string mode_list = R"(delivery_mode must be one of ["at-least-once", "at-most-once"])";
  const std::vector<Case> cases = {
      {"no events", hook("https://public.example/h", OrderedJson::array()), {}, 400, "bad_request",
       "events must not be empty"},
      {"first unknown event named", hook("https://public.example/h", {"job.completed", "x.y", "z"}), {}, 400,
       "bad_request", "unknown event: x.y"},
      {"the test event is not subscribable", hook("https://public.example/h", {"webhook.test"}), {}, 400,
       "bad_request", "unknown event: webhook.test"},
      {"unknown event before the scheme", hook("ftp://h", {"x.y"}), {}, 400, "bad_request", "unknown event: x.y"},
      {"delete alone does not grant read", hook("ftp://h"), {"delete"}, 403, "insufficient_scope",
       "Token lacks the required scope"},
      {"scheme in capitals", hook("HTTP://h/x"), {}, 400, "bad_request", "url must start with http:// or https://"},
      {"another scheme", hook("ftp://h"), {}, 400, "bad_request", "url must start with http:// or https://"},
      {"no host", hook("http://"), {}, 400, "bad_request", "url must include a host"},
      {"literal loopback", hook("http://127.0.0.1:9000/h"), {}, 400, "bad_request",
       "url host is not allowed (loopback/private)"},
      {"literal metadata address", hook("http://169.254.169.254/latest"), {}, 400, "bad_request",
       "url host is not allowed (loopback/private)"},
      {"unknown mode", {{"url", "https://public.example/h"}, {"events", {"job.completed"}}, {"delivery_mode", "sometimes"}},
       {}, 400, "bad_request", mode_list},
      {"mode after the url", {{"url", "ftp://h"}, {"events", {"job.completed"}}, {"delivery_mode", "sometimes"}}, {},
       400, "bad_request", "url must start with http:// or https://"},
      {"a resolved private address among public ones", hook("https://private.example/h"), {}, 400, "bad_request",
       "url resolves to a blocked local/private address"},
      {"missing url", {{"events", {"job.completed"}}}, {}, 422, "invalid_request",
       "Failed to deserialize the JSON body into the target type: missing field `url` at line 1 column 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = c.token_scopes.empty() ? owner_.token.raw : provision(c.token_scopes).token.raw;
    auto response = create(c.body, token);
    EXPECT_EQ(response.message.result_int(), c.status);
    EXPECT_EQ(error_code(response), c.code);
    EXPECT_EQ(error_message(response), c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_subscriptions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_egress_consent"), 0);
}

// Texts that the URL parser and libcurl would read as different hosts are refused; the rest is stored in the one
// form that every later step (consent key, pin, post) reads alike.
TEST_F(WebhookRoutesTest, UrlsThatParsersReadDifferentlyAreRefusedOrStoredAsChecked) {
  const std::string odd = "url must not contain white space, control characters or '\\'";
  const std::string userinfo = "url must not contain user information";
  struct Case {
    std::string url;
    unsigned status;
    std::string expected;  // the message of a refusal, the stored URL of a create
  };
  const std::vector<Case> cases = {
      {"http://public.example:18882\\@127.0.0.1:18881/x", 400, odd},
      {"https://public.example\\@169.254.169.254/latest", 400, odd},
      {"https://public.exa\tmple/h", 400, odd},
      {"https://public.example/h\n", 400, odd},
      {"https://public.example /h", 400, odd},
      {"https://user:secret@public.example/h", 400, userinfo},
      {"https://public.example@169.254.169.254/h", 400, userinfo},
      {"http://%31%32%37.0.0.1:9000/h", 400, "url host is not allowed (loopback/private)"},
      {"http://[fe80::1%25eth0]:9000/h", 400, "url must include a host"},
      {"https://PUBLIC.example:443/a/../b?q=1#frag", 201, "https://public.example/b?q=1"},
      {"https://public.%65xample/h", 201, "https://public.example/h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = create(hook(c.url));
    ASSERT_EQ(response.message.result_int(), c.status) << response.message.body();
    if (c.status == 201) {
      const std::string id = body_of(response)["id"];
      EXPECT_EQ(body_of(response)["url"], c.expected);
      EXPECT_EQ(texts("SELECT url FROM webhook_subscriptions WHERE id = ?", {id}), std::vector<std::string>{c.expected});
    } else {
      EXPECT_EQ(error_message(response), c.expected);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_subscriptions"), 2);
}

TEST_F(WebhookRoutesTest, WithWebhooksOffOnlyTheBodyExtractorAnswersFirst) {
  testing::LiveEgress::set(false);
  auto off = create(hook("ftp://h", OrderedJson::array()));
  EXPECT_EQ(off.message.result_int(), 409);
  EXPECT_EQ(off.message.body(),
            R"({"error":{"code":"webhooks_disabled","message":"webhooks are disabled; enable them in Settings > )"
            R"(Integrations","retryable":false}})");
  auto not_json = request(http::verb::post, "/v1/webhooks", owner_.token.raw, "{not json");
  EXPECT_EQ(not_json.message.result_int(), 400);
  EXPECT_TRUE(error_message(not_json).starts_with("Failed to parse the request body as JSON: "));
  testing::LiveEgress::set(true);
  WEBHOOKS_LIVE = false;  // the API serves but webhooks are off
  EXPECT_EQ(create(hook("https://public.example/h")).message.result_int(), 409);
}

TEST_F(WebhookRoutesTest, ACreateStoresTheSubscriptionAndAsksOnceForTheDestination) {
  auto response = create({{"url", "https://Public.Example/a?x=1"}, {"events", {"job.completed", "job.completed"}}});
  ASSERT_EQ(response.message.result_int(), 201) << response.message.body();
  const OrderedJson created = body_of(response);
  std::vector<std::string> keys;
  for (const auto& item : created.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "events", "delivery_mode", "created_at", "hmac_secret",
                                            "approval_state"}));
  const std::string id = created["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(created["url"], "https://public.example/a?x=1");  // as checked, stored and posted to
  EXPECT_EQ(created["events"], OrderedJson({"job.completed", "job.completed"}));
  EXPECT_EQ(created["delivery_mode"], "at-least-once");
  EXPECT_TRUE(util::parse_rfc3339(created["created_at"].get<std::string>()));
  EXPECT_TRUE(std::regex_match(created["hmac_secret"].get<std::string>(), std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(created["approval_state"], "pending");
  EXPECT_EQ(texts("SELECT events FROM webhook_subscriptions WHERE id = ?", {id}),
            std::vector<std::string>{"job.completed,job.completed"});
  EXPECT_EQ(texts("SELECT owner_token_id FROM webhook_subscriptions"), std::vector<std::string>{owner_.token.id});

  const std::string key = "https://public.example:443";
  EXPECT_EQ(texts("SELECT consumer_id || ' ' || host || ' ' || state FROM gateway_egress_consent"),
            std::vector<std::string>{owner_.consumer_id + " " + key + " pending"});
  auto announced = approval_events();
  ASSERT_EQ(announced.size(), 1u);
  OrderedJson payload = announced[0].second;
  EXPECT_TRUE(util::parse_rfc3339(payload["createdAt"].get<std::string>()));
  payload.erase("createdAt");
  EXPECT_EQ(payload.dump(), R"({"id":")" + owner_.consumer_id + ":" + key + R"(","kind":"webhook","consumerId":")" +
                                owner_.consumer_id + R"(","who":"client )" + owner_.consumer_id + R"(","what":")" +
                                key + R"(","requestedScopes":[],"peerIp":null,"expiresAt":null})");

  // The same destination again (another path, the default port written out): no second request, and the answer
  // carries the stored decision once the user has made one.
  ASSERT_TRUE(egress_consent::decide(pool_, owner_.consumer_id, key, egress_consent::ConsentState::Allowed));
  auto again = create({{"url", "https://public.example:443/b"}, {"events", {"summary.failed"}},
                       {"delivery_mode", "at-most-once"}});
  ASSERT_EQ(again.message.result_int(), 201);
  EXPECT_EQ(body_of(again)["approval_state"], "allowed");
  EXPECT_EQ(body_of(again)["delivery_mode"], "at-most-once");
  EXPECT_EQ(approval_events().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_egress_consent"), 1);

  // The array form, a null mode, and a name that does not resolve at all.
  auto array = request(http::verb::post, "/v1/webhooks", owner_.token.raw,
                       R"(["https://nowhere.example/h", ["meeting.created"], null])");
  ASSERT_EQ(array.message.result_int(), 201) << array.message.body();
  EXPECT_EQ(body_of(array)["delivery_mode"], "at-least-once");
  EXPECT_EQ(approval_events().size(), 2u);
}

TEST_F(WebhookRoutesTest, LocalTargetsPassOnlyWhenAllowlisted) {
  EXPECT_EQ(create(hook("http://127.0.0.1:9000/h")).message.result_int(), 400);
  EXPECT_EQ(create(hook("http://hooks.example:9000/h")).message.result_int(), 400);
  set_webhook_local_allowlist({" 127.0.0.1:9000 ", "HOOKS.example:9000"});
  EXPECT_EQ(create(hook("http://127.0.0.1:9000/h")).message.result_int(), 201);
  EXPECT_EQ(create(hook("http://hooks.example:9000/h")).message.result_int(), 201);
  // The key is the URL's host: the name's entry does not open the address written literally, nor another port.
  set_webhook_local_allowlist({"hooks.example:9000"});
  EXPECT_EQ(create(hook("http://127.0.0.1:9000/h")).message.result_int(), 400);
  EXPECT_EQ(create(hook("http://hooks.example:9001/h")).message.result_int(), 400);
}

TEST_F(WebhookRoutesTest, FiftySubscriptionsFillOneTokenButNotItsClient) {
  for (int i = 0; i < WEBHOOK_CAP_PER_TOKEN; ++i) {
    auto made = webhook_store::create_impl(pool_, owner_.token.id, "https://public.example/" + std::to_string(i),
                                   {"job.completed"}, "at-least-once", WEBHOOK_CAP_PER_TOKEN);
    ASSERT_TRUE(made && std::holds_alternative<webhook_store::CreatedWebhook>(*made));
  }
  auto full = create(hook("https://public.example/h"));
  EXPECT_EQ(full.message.result_int(), 400);
  EXPECT_EQ(error_message(full), "webhook limit reached");
  const auto sibling = provision({"read"}, false, ConsumerKind::Key, true, owner_.consumer_id);
  EXPECT_EQ(create(hook("https://public.example/h"), sibling.token.raw).message.result_int(), 201);
}

TEST_F(WebhookRoutesTest, ATokenWithoutAClientSubscribesWithoutAConsentRequest) {
  // The fake layers accept a token id that has no row, so no client stands behind the request.
  auto calls = std::make_shared<testing::LayerCalls>();
  auto built = build_router(state_, testing::fake_layers(calls), ROWS);
  ASSERT_TRUE(built) << built.error();
  GatewayRequest r = make_request(http::verb::post, "/v1/webhooks", hook("https://public.example/h").dump(),
                                  {{"Content-Type", "application/json"}, {"Authorization", "Bearer read"}});
  auto response = testing::run_task(shell_->runtime(), [&]() { return built->handle(std::move(r)); });
  ASSERT_EQ(response.message.result_int(), 201) << response.message.body();
  EXPECT_EQ(body_of(response)["approval_state"], "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_egress_consent"), 0);
  EXPECT_TRUE(approval_events().empty());
}

TEST_F(WebhookRoutesTest, ATokenListsOnlyItsOwnAndOnlyTheFirstPartyCredentialListsAll) {
  const auto sibling = provision({"read"}, false, ConsumerKind::Key, true, owner_.consumer_id);
  stored("w-old", owner_.token.id, "2025-01-01T08:00:00+00:00");
  stored("w-new", owner_.token.id, "2025-01-03T08:00:00+00:00");
  stored("w-sib", sibling.token.id, "2025-01-02T08:00:00+00:00");
  auto ids = [](const GatewayResponse& response) {
    std::vector<std::string> out;
    for (const auto& s : body_of(response)) out.push_back(s["id"].get<std::string>());
    return out;
  };
  auto own = request(http::verb::get, "/v1/webhooks", owner_.token.raw);
  ASSERT_EQ(own.message.result_int(), 200);
  EXPECT_EQ(ids(own), (std::vector<std::string>{"w-new", "w-old"}));
  EXPECT_EQ(body_of(own)[0].dump(),
            R"({"id":"w-new","url":"https://public.example/h","events":["job.completed"],)"
            R"("delivery_mode":"at-least-once","created_at":"2025-01-03T08:00:00+00:00"})");
  EXPECT_EQ(ids(request(http::verb::get, "/v1/webhooks?all=false", sibling.token.raw)),
            std::vector<std::string>{"w-sib"});

  struct Case {
    std::vector<std::string> scopes;
    ConsumerKind kind;
    unsigned status;
    std::string code;
  };
  for (const auto& c : {Case{{"read", "write"}, ConsumerKind::FirstParty, 403, "insufficient_scope"},
                        Case{{"read", "delete"}, ConsumerKind::Key, 403, "forbidden"},
                        Case{{"read", "delete"}, ConsumerKind::Device, 403, "forbidden"},
                        Case{{"read", "delete"}, ConsumerKind::Assistant, 403, "forbidden"}}) {
    auto refused = request(http::verb::get, "/v1/webhooks?all=true", provision(c.scopes, false, c.kind).token.raw);
    EXPECT_EQ(refused.message.result_int(), c.status) << consumer_kind_text(c.kind);
    EXPECT_EQ(error_code(refused), c.code) << consumer_kind_text(c.kind);
  }
  const auto first_party = provision({"read", "delete"}, false, ConsumerKind::FirstParty);
  auto all = request(http::verb::get, "/v1/webhooks?all=true", first_party.token.raw);
  ASSERT_EQ(all.message.result_int(), 200);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"w-new", "w-sib", "w-old"}));

  auto unreadable = request(http::verb::get, "/v1/webhooks?all=yes", first_party.token.raw);
  EXPECT_EQ(unreadable.message.result_int(), 400);
  EXPECT_TRUE(error_message(unreadable).starts_with("Failed to deserialize query string: "));
}

TEST_F(WebhookRoutesTest, OnlyTheCreatingTokenReadsDeletesOrInspectsASubscription) {
  const auto sibling = provision({"read"}, false, ConsumerKind::Key, true, owner_.consumer_id);
  const auto first_party = provision({"read", "delete"}, false, ConsumerKind::FirstParty);
  stored("w1", owner_.token.id, "2025-01-01T08:00:00+00:00");
  for (const std::string& token : {sibling.token.raw, first_party.token.raw}) {
    for (auto [method, target] : std::initializer_list<std::pair<http::verb, const char*>>{
             {http::verb::get, "/v1/webhooks/w1"},
             {http::verb::delete_, "/v1/webhooks/w1"},
             {http::verb::get, "/v1/webhooks/w1/deliveries"},
             {http::verb::post, "/v1/webhooks/w1/test"}}) {
      auto refused = request(method, target, token);
      EXPECT_EQ(refused.message.result_int(), 403) << target;
      EXPECT_EQ(error_message(refused), "Forbidden") << target;
      auto unknown = request(method, std::string(target).replace(13, 2, "nope"), token);
      EXPECT_EQ(unknown.message.result_int(), 404) << target;
      EXPECT_EQ(error_message(unknown), "Not found") << target;
    }
  }

  auto read = request(http::verb::get, "/v1/webhooks/w1", owner_.token.raw);
  ASSERT_EQ(read.message.result_int(), 200);
  EXPECT_EQ(read.message.body(),
            R"({"id":"w1","url":"https://public.example/h","events":["job.completed"],)"
            R"("delivery_mode":"at-least-once","approval_state":"pending","status":null})");
  ASSERT_TRUE(egress_consent::deny(pool_, owner_.consumer_id, "https://public.example:443"));
  EXPECT_EQ(body_of(request(http::verb::get, "/v1/webhooks/w1", owner_.token.raw))["approval_state"], "denied");

  exec("INSERT INTO webhook_deliveries (id, webhook_id, event, status, attempts, created_at) "
       "VALUES ('d1', 'w1', 'job.completed', 'success', 1, '2025-01-01T09:00:00+00:00')");
  auto first = request(http::verb::delete_, "/v1/webhooks/w1", owner_.token.raw);
  EXPECT_EQ(first.message.result_int(), 200);
  EXPECT_TRUE(first.message.body().empty());
  EXPECT_EQ(request(http::verb::delete_, "/v1/webhooks/w1", owner_.token.raw).message.result_int(), 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), 1);  // the log stays
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_egress_consent"), 1);
}

TEST_F(WebhookRoutesTest, TheDeliveryLogListsTheNewestHundred) {
  stored("w1", owner_.token.id, "2025-01-01T08:00:00+00:00");
  for (int i = 0; i < 150; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2025-01-01T09:%02d:%02d+00:00", i / 60, i % 60);
    exec("INSERT INTO webhook_deliveries (id, webhook_id, event, status, attempts, created_at) "
         "VALUES (?, 'w1', 'job.completed', 'pending', 0, ?)",
         {"d" + std::to_string(i), std::string(created)});
  }
  auto listed = request(http::verb::get, "/v1/webhooks/w1/deliveries", owner_.token.raw);
  ASSERT_EQ(listed.message.result_int(), 200);
  const OrderedJson rows = body_of(listed);
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows[0].dump(),
            R"({"id":"d149","event":"job.completed","status":"pending","attempts":0,"last_attempt_at":null,)"
            R"("response_status":null,"created_at":"2025-01-01T09:02:29+00:00"})");
  EXPECT_EQ(rows[99]["id"], "d50");
}

TEST_F(WebhookRoutesTest, ATestNeedsLiveWebhooksAndAnApprovedDestinationThenPostsOnce) {
  util::testing::HttpStub stub([](const util::testing::StubRequest&) { return util::testing::StubReply{500, ""}; });
  const std::string url = "http://hooks.example:" + std::to_string(stub.port()) + "/hook";
  set_webhook_local_allowlist({"hooks.example:" + std::to_string(stub.port())});
  auto created = create(hook(url));
  ASSERT_EQ(created.message.result_int(), 201) << created.message.body();
  const std::string id = body_of(created)["id"];
  const std::string target = "/v1/webhooks/" + id + "/test";

  testing::LiveEgress::set(false);
  for (const std::string& path : {target, std::string("/v1/webhooks/nope/test")}) {
    auto off = request(http::verb::post, path, owner_.token.raw);
    EXPECT_EQ(off.message.result_int(), 409) << path;
    EXPECT_EQ(error_code(off), "webhooks_disabled") << path;
  }
  testing::LiveEgress::set(true);

  const std::string key = *egress_consent::host_of(url);
  for (auto state : {egress_consent::ConsentState::Pending, egress_consent::ConsentState::Denied}) {
    ASSERT_TRUE(egress_consent::decide(pool_, owner_.consumer_id, key, state));
    auto refused = request(http::verb::post, target, owner_.token.raw);
    EXPECT_EQ(refused.message.result_int(), 409);
    EXPECT_EQ(refused.message.body(),
              R"({"error":{"code":"host_not_approved","message":"this host is not approved for delivery; approve )"
              R"(it in Settings > Integrations","retryable":false}})");
  }
  exec("UPDATE webhook_subscriptions SET status = 'paused'");
  ASSERT_TRUE(egress_consent::decide(pool_, owner_.consumer_id, key, egress_consent::ConsentState::Allowed));
  EXPECT_EQ(request(http::verb::post, target, owner_.token.raw).message.result_int(), 409);
  exec("UPDATE webhook_subscriptions SET status = 'active'");
  EXPECT_EQ(stub.request_count(), 0u);

  auto accepted = request(http::verb::post, target, owner_.token.raw);
  EXPECT_EQ(accepted.message.result_int(), 202);
  EXPECT_TRUE(accepted.message.body().empty());
  ASSERT_TRUE(testing::eventually(
      [&] { return count("SELECT COUNT(*) FROM webhook_deliveries WHERE status != 'pending'") == 1; },
      std::chrono::seconds(30)));
  EXPECT_EQ(stub.request_count(), 1u);  // an at-least-once subscription, yet one attempt
  auto log = body_of(request(http::verb::get, "/v1/webhooks/" + id + "/deliveries", owner_.token.raw));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["event"], "webhook.test");
  EXPECT_EQ(log[0]["status"], "failed");
  EXPECT_EQ(log[0]["attempts"], 1);
  EXPECT_EQ(log[0]["response_status"], 500);
  auto envelope = OrderedJson::parse(stub.requests()[0].body);
  EXPECT_EQ(envelope["delivery_id"], log[0]["id"]);
}

}  // namespace
}  // namespace corvane::gateway
