// The destination commands through the dispatcher on a headless shell over a real gateway database: deciding a
// destination (stored, announced, answered from a fresh snapshot) and testing one with a real delivery to the
// loopback stub. Host names resolve through a table (egress_test_support.h); only 127.0.0.1 is ever dialled.
#include "gateway/integrations/destination_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "gateway/integrations/admin.h"
#include "gateway/commands.h"
#include "gateway/auth/consumer_store.h"
#include "gateway/integrations/egress_consent.h"
#include "gateway/tests/command_shell_support.h"
#include "gateway/tests/egress_test_support.h"
#include "gateway/tests/sent_events.h"
#include "gateway/webhooks/store.h"
#include "util/testing/http_stub.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway {
namespace {

using util::OrderedJson;
using testing::ip;
using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;
namespace webhook_store = webhooks::store;

// Fixture with a client store, a shell and live egress. SetUp places the delivery options in the
// shell's state before a command runs, but leaves the database closed; a test that needs it calls
// open_database first.
class DestinationCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webhooks::delivery::DeliveryOptions options;
    // Both names resolve to addresses that are not public: hooks.example to loopback, where the
    // stub listens, and lan.example to a private network address, used to show a blocked delivery.
    options.resolve = testing::table_resolver({{"hooks.example", {ip("127.0.0.1")}}, {"lan.example", {ip("10.0.0.5")}}});
    options.attempt_timeout = std::chrono::milliseconds(3000);
    ASSERT_TRUE(shell_->state().manage(std::make_shared<webhooks::delivery::DeliveryOptions>(options)));
  }

  // pool_ is null until this runs, and pool() dereferences it, so client, subscribe, consent and
  // consent_rows must come after it.
  void open_database() { pool_ = &shell_.open_database(); }
  const database::Pool& pool() { return *pool_; }

  // A client ("name c1" …) with one live token; answers the token id.
  std::string client(const std::string& id) {
    auto made = consumer_store::provision_credential(std::nullopt, pool(), id, "name " + id, {"read"},
                                                     ConsumerKind::Key, false);
    EXPECT_TRUE(made) << made.error().text();
    EXPECT_TRUE(consumer_store::set_enabled(pool(), id, true));
    // On failure the id is empty and the test runs on, with the failure already recorded.
    return made ? made->first : std::string();
  }
  std::string subscribe(const std::string& token, const std::string& url) {
    auto made = webhook_store::create_impl(pool(), token, url, {"job.completed"}, "at-least-once", 50);
    // A successful call may still hold another alternative than a created webhook. The expectation
    // reports that, and std::get below would then throw.
    EXPECT_TRUE(made && std::holds_alternative<webhook_store::CreatedWebhook>(*made));
    return made ? std::get<webhook_store::CreatedWebhook>(*made).id : std::string();
  }
  // Writes the decision straight to the store, so a test can set the starting state without going
  // through the decide_destination command.
  void consent(const std::string& consumer, const std::string& key, egress_consent::ConsentState state) {
    ASSERT_TRUE(egress_consent::decide(pool(), consumer, key, state));
  }
  // The route to the dispatcher for both commands. An answer is also checked against its schema
  // where one exists, so tests that look at a single field still cover the whole shape; refusals
  // are not checked this way.
  shell::InvokeOutcome call(const std::string& command, OrderedJson args) {
    auto outcome = shell_->invoke(command, std::move(args));
    if (outcome && util::testing::has_answer_schema(command)) {
      EXPECT_ANSWER_MATCHES_SCHEMA(command, *outcome);
    }
    return outcome;
  }
  shell::InvokeOutcome test(const std::string& consumer, const std::string& host) {
    return call("test_destination", {{"consumerId", consumer}, {"host", host}});
  }
  shell::InvokeOutcome decide(const std::string& consumer, const std::string& host, bool allow) {
    return call("decide_destination", {{"consumerId", consumer}, {"host", host}, {"allow", allow}});
  }
  // Compared as dumped text, so the order of the fields matters and an extra field would fail the
  // comparison.
  static std::string refusal(std::string_view code, std::string_view message, bool retryable = false) {
    return OrderedJson{{"code", code}, {"message", message}, {"retryable", retryable}}.dump();
  }
  // A call that was wrongly answered yields its answer as text. The comparison then fails and
  // shows that answer, instead of asking for an error that is not there.
  static std::string error_of(const shell::InvokeOutcome& outcome) {
    return outcome ? "(answered " + outcome->dump() + ")" : outcome.error().dump();
  }
  // Each row becomes "consumer host state time", sorted by consumer and then host. The time comes
  // last, which lets a test cut it off at the last space. A failed query gives an empty list.
  std::vector<std::string> consent_rows() {
    std::vector<std::string> out;
    auto c = pool().acquire();
    auto rows = (*c)->query<std::string>(
        "SELECT consumer_id || ' ' || host || ' ' || state || ' ' || decided_at FROM gateway_egress_consent "
        "ORDER BY consumer_id, host",
        std::vector<database::Value>{}, [](const database::Statement& s) { return s.get_text(0); });
    return rows ? *rows : out;
  }

  util::testing::TempDir tmp_{"cz-destinations", util::testing::TempDir::Home::Isolate};
  // Declared after tmp_, whose path it uses, and so destroyed before the folder goes.
  testing::CommandShell shell_{tmp_.path(), gateway_commands()};
  const database::Pool* pool_ = nullptr;
  testing::LiveEgress egress_;
};

TEST_F(DestinationCommandsTest, BothCommandsNeedTheDatabase) {
  // The refusal is marked retryable, unlike the others expected here, because the same call can
  // succeed once the database is open.
  const std::string early = refusal("db", "the app database is not available yet", true);
  EXPECT_EQ(error_of(test("c1", "https://x.example")), early);
  EXPECT_EQ(error_of(decide("c1", "https://x.example", true)), early);
}

TEST_F(DestinationCommandsTest, ADecisionIsStoredAnnouncedAndAnsweredFromTheSnapshot) {
  open_database();
  // Must exist before the first decision, as the end of the test expects to see all three.
  testing::SentEvents sent;
  const std::string token = client("c1");
  subscribe(token, "https://hooks.example/a");
  const std::string key = "https://hooks.example:443";

  // No row yet: created decided, with no pending step. A URL is normalised to its key.
  auto allowed = decide("c1", "https://HOOKS.example:443/other/path?q=1", true);
  ASSERT_TRUE(allowed) << allowed.error().dump();
  EXPECT_EQ((*allowed)["host"], key);
  // The answer and the table use different words for the same decision: "approved" here, "allowed"
  // in the stored row.
  EXPECT_EQ((*allowed)["state"], "approved");
  // The subscription's URL names no port, but 443 is the default for https, so it falls under the
  // same key and is counted.
  EXPECT_EQ((*allowed)["subscriptions"], 1);
  ASSERT_EQ(consent_rows().size(), 1u);
  EXPECT_TRUE(consent_rows()[0].starts_with("c1 " + key + " allowed "));
  // Exactly one announcement for the decision, with a null payload; the second decision below
  // brings the total to two.
  EXPECT_EQ(shell_->events_named(CONSUMERS_CHANGED_EVENT).size(), 1u);
  EXPECT_EQ(shell_->events_named(CONSUMERS_CHANGED_EVENT)[0].payload, OrderedJson(nullptr));
  EXPECT_FALSE(shell_->events_named("integrations-doors-changed").empty());
  EXPECT_FALSE(shell_->events_named("automation-door-changed").empty());

  // Deciding again keeps the last decision and moves its time.
  ASSERT_TRUE(pool().execute("UPDATE gateway_egress_consent SET decided_at = '2000-01-01T00:00:00+00:00'"));
  auto denied = decide("c1", key, false);
  ASSERT_TRUE(denied) << denied.error().dump();
  EXPECT_EQ((*denied)["state"], "denied");
  ASSERT_EQ(consent_rows().size(), 1u);
  EXPECT_TRUE(consent_rows()[0].starts_with("c1 " + key + " denied "));
  EXPECT_EQ(consent_rows()[0].find("2000-01-01"), std::string::npos);
  // The answer carries the same time text as the stored row, so it reflects what was written.
  EXPECT_EQ((*denied)["decidedAt"], consent_rows()[0].substr(consent_rows()[0].rfind(' ') + 1));
  EXPECT_EQ(shell_->events_named(CONSUMERS_CHANGED_EVENT).size(), 2u);

  // A text that is not a URL is the key itself, trimmed.
  auto plain = decide("c1", "  nas-box  ", true);
  ASSERT_TRUE(plain) << plain.error().dump();
  EXPECT_EQ((*plain)["host"], "nas-box");
  // "nas-box" sorts after "https", so it is the last row. The 19 characters are 2 for c1, 7 for
  // the host, 7 for the state and 3 spaces.
  EXPECT_EQ(consent_rows().back().substr(0, 19), "c1 nas-box allowed ");

  std::vector<std::string> decisions;
  // The events may arrive later than the answers, so this polls up to 500 times with 10 ms
  // between, about 5 seconds. The list is rebuilt on each pass because sent() is read from the
  // start again.
  for (int i = 0; i < 500 && decisions.size() < 3; ++i) {
    decisions.clear();
    for (const auto& e : sent.sent()) {
      if (e.name == "automation_egress_decision") decisions.push_back(e.properties.at("decision"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A denial is reported as "denied_not_approved", a third spelling beside the stored and the
  // answered one.
  EXPECT_EQ(decisions, (std::vector<std::string>{"allowed", "denied_not_approved", "allowed"}));
}

TEST_F(DestinationCommandsTest, ADecisionForAGoneClientStaysStoredButIsRefused) {
  open_database();
  // The decision is stored before the client is found to be missing, and the refusal does not take
  // it back.
  EXPECT_EQ(error_of(decide("ghost", "https://hooks.example", true)),
            refusal("consumer_not_found", "there is no consumer 'ghost' any more"));
  ASSERT_EQ(consent_rows().size(), 1u);
  EXPECT_TRUE(consent_rows()[0].starts_with("ghost https://hooks.example:443 allowed "));
}

// Adds one client with a live token and one subscription that points at the local stub. Consent is
// left undecided, so each test sets the state it needs.
class DestinationTestCommandTest : public DestinationCommandsTest {
 protected:
  void SetUp() override {
    // The base step must come first, since it installs the resolver and the timeout for the
    // deliveries.
    DestinationCommandsTest::SetUp();
    open_database();
    token_ = client("c1");
    // The stub's port is known only at run time, so the URL, its key and the allowlist entry are
    // all built from it here.
    url_ = "http://hooks.example:" + std::to_string(stub_.port()) + "/hook";
    key_ = *egress_consent::host_of(url_);
    // The name resolves to loopback, so this host and port have to be listed for the delivery to
    // get through. The destination's consent is a separate condition.
    set_webhook_local_allowlist({"hooks.example:" + std::to_string(stub_.port())});
    subscription_ = subscribe(token_, url_);
  }
  // Covers only the fixture's own subscription and at most its 10 listed deliveries.
  std::vector<OrderedJson> rows() {
    std::vector<OrderedJson> out;
    auto listed = webhook_store::list_deliveries(pool(), subscription_, 10);
    EXPECT_TRUE(listed);
    for (const auto& r : *listed) out.push_back(r.to_json());
    return out;
  }

  // Declared before stub_, whose handler reads it through this for each request. It is atomic
  // because the test changes it between requests while the stub answers.
  std::atomic<unsigned> answer_{204};
  HttpStub stub_{[this](const StubRequest&) { return StubReply{answer_.load(), ""}; }};
  std::string token_;
  std::string url_;
  std::string key_;
  std::string subscription_;
};

TEST_F(DestinationTestCommandTest, NothingIsSentUntilEgressIsLiveAndTheDestinationAllowed) {
  testing::LiveEgress::set(false);
  // Consent is given first, so the refusal below can only come from egress being off.
  consent("c1", key_, egress_consent::ConsentState::Allowed);
  EXPECT_EQ(error_of(test("c1", key_)), refusal("api_off", "Automation API is off. Turn it on to continue?"));
  testing::LiveEgress::set(true);

  // Waiting for a decision and having been denied lead to the same refusal. The call passes the
  // full URL, but the message names the key.
  for (auto state : {egress_consent::ConsentState::Pending, egress_consent::ConsentState::Denied}) {
    consent("c1", key_, state);
    EXPECT_EQ(error_of(test("c1", url_)),
              refusal("invalid_input", key_ + " is not approved for this app yet, so nothing was sent"));
  }
  // Neither a request nor a delivery record may result from the three refused calls.
  EXPECT_EQ(stub_.request_count(), 0u);
  EXPECT_TRUE(rows().empty());
}

TEST_F(DestinationTestCommandTest, OnlyASubscriptionOfALiveTokenIsTested) {
  const std::string other = client("c2");
  subscribe(other, url_);
  consent("c2", key_, egress_consent::ConsentState::Allowed);
  // c2 has consent and a matching subscription, so its revoked token is the one thing left that
  // can refuse it. The subscription then counts as not there.
  auto revoked = pool().execute("UPDATE gateway_tokens SET is_revoked = 1 WHERE id = ?", {database::Value(other)});
  ASSERT_TRUE(revoked);
  EXPECT_EQ(error_of(test("c2", key_)), refusal("invalid_input", "this app has no subscription pointed at " + key_));
  consent("c1", key_, egress_consent::ConsentState::Allowed);
  // The same host on port 1 is another key, so the consent for the stub's port does not cover it.
  EXPECT_EQ(error_of(test("c1", "http://hooks.example:1/elsewhere")),
            refusal("invalid_input", "http://hooks.example:1 is not approved for this app yet, so nothing was sent"));
  EXPECT_EQ(stub_.request_count(), 0u);
}

TEST_F(DestinationTestCommandTest, TheReplyReportsThisTestsOwnDelivery) {
  consent("c1", key_, egress_consent::ConsentState::Allowed);
  // A fan-out delivery recorded as newer than anything the test will write must not answer for the test.
  auto newer = pool().execute(
      "INSERT INTO webhook_deliveries (id, webhook_id, event, status, attempts, last_attempt_at, response_status, "
      "created_at) VALUES ('other', ?, 'job.completed', 'success', 1, '2999-01-01T00:00:00+00:00', 200, "
      "'2999-01-01T00:00:00+00:00')",
      {database::Value(subscription_)});
  ASSERT_TRUE(newer);

  answer_ = 500;
  // A failed delivery is still an answer of the command, with ok set to false and the status the
  // stub gave, and not an error.
  auto failed = test("c1", url_);
  ASSERT_TRUE(failed) << failed.error().dump();
  EXPECT_EQ(failed->dump(), R"({"ok":false,"status":500,"message":"The test event did not reach )" + key_ + R"(."})");
  EXPECT_EQ(stub_.request_count(), 1u);  // an at-least-once subscription, one attempt

  answer_ = 204;
  auto reached = test("c1", key_);
  ASSERT_TRUE(reached) << reached.error().dump();
  EXPECT_EQ(reached->dump(), R"({"ok":true,"status":204,"message":"A test event reached )" + key_ + R"(."})");
  EXPECT_EQ(stub_.request_count(), 2u);
  // The subscription asks only for job.completed, yet both requests carry webhook.test, so the
  // test event does not depend on the events subscribed to.
  for (const auto& r : stub_.requests()) EXPECT_EQ(OrderedJson::parse(r.body)["event"], "webhook.test");
}

TEST_F(DestinationTestCommandTest, APrivateResolutionIsBlockedWithoutAStatus) {
  const std::string url = "http://lan.example:8080/hook";
  const std::string key = *egress_consent::host_of(url);
  subscribe(token_, url);
  consent("c1", key, egress_consent::ConsentState::Allowed);
  auto blocked = test("c1", key);
  ASSERT_TRUE(blocked) << blocked.error().dump();
  EXPECT_EQ(blocked->dump(), R"({"ok":false,"status":null,"message":"The test event did not reach )" + key + R"(."})");
  EXPECT_EQ(stub_.request_count(), 0u);
}

}  // namespace
}  // namespace corvane::gateway
