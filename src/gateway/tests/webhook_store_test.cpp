#include <gtest/gtest.h>

#include <chrono>

#include "gateway/integrations/egress_consent.h"
#include "gateway/tests/webhook_test_support.h"
#include "gateway/webhooks/store.h"
#include "util/testing/log_capture.h"
#include "util/time_format.h"

namespace corvane::gateway {
namespace {

namespace webhook_store = webhooks::store;
using egress_consent::ConsentState;
using egress_consent::host_of;

TEST(EgressConsentKeys, DestinationKeyIsSchemeHostAndPort) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"https://u@Example.COM/p?q", "https://example.com:443"},
      {"https://example.com:443/a", "https://example.com:443"},
      {"http://Example.com/hook", "http://example.com:80"},
      {"https://10.0.0.5:8443/p", "https://10.0.0.5:8443"},
      {"not a url", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.url), c.key) << c.url;
}

TEST(WebhookSecrets, SecretIs43UrlSafeCharactersAndAFailedGeneratorMakesNone) {
  auto secret = webhook_store::generate_hmac_secret();
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 43u);
  EXPECT_EQ(secret->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(*webhook_store::generate_hmac_secret(), *secret);
  EXPECT_FALSE(webhook_store::generate_hmac_secret([](unsigned char*, std::size_t) { return false; }));
}

TEST(WebhookEvents, SplitKeepsEmptyPiecesAndTrimsNothing) {
  EXPECT_EQ(webhook_store::split_events(""), std::vector<std::string>{""});
  EXPECT_EQ(webhook_store::split_events("a,,b "), (std::vector<std::string>{"a", "", "b "}));
}

class WebhookStoreTest : public testing::WebhookDbTest {};

TEST_F(WebhookStoreTest, ConsentRequestFilesOnePendingRowAndDecisionsOverwrite) {
  int callbacks = 0;
  auto count = [&] { ++callbacks; };
  ASSERT_TRUE(egress_consent::request(pool_, "c1", "https://a.example:443", count));
  ASSERT_TRUE(egress_consent::request(pool_, "c1", "https://a.example:443", count));
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(egress_consent::state_for(pool_, "c1", "https://a.example:443"), ConsentState::Pending);
  ASSERT_TRUE(egress_consent::deny(pool_, "c1", "https://a.example:443"));
  ASSERT_TRUE(egress_consent::request(pool_, "c1", "https://a.example:443", count));
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(egress_consent::state_for(pool_, "c1", "https://a.example:443"), ConsentState::Denied);
  ASSERT_TRUE(egress_consent::decide(pool_, "c2", "https://a.example:443", ConsentState::Allowed));
  EXPECT_EQ(egress_consent::state_for(pool_, "c2", "https://a.example:443"), ConsentState::Allowed);
  exec("UPDATE gateway_egress_consent SET state = 'maybe' WHERE consumer_id = 'c2'");
  EXPECT_EQ(egress_consent::state_for(pool_, "c2", "https://a.example:443"), ConsentState::Pending);
  exec("DROP TABLE gateway_egress_consent");
  EXPECT_EQ(egress_consent::state_for(pool_, "c2", "https://a.example:443"), ConsentState::Pending);
}

TEST_F(WebhookStoreTest, CreateStoresTheRowUpToTheCapAndReportsApproval) {
  add_client("c1");
  add_token("t1", "c1");
  allow("c1", "https://hooks.example/allowed");
  auto made = webhook_store::create_impl(pool_, "t1", "https://hooks.example:443/x", {"job.completed", "summary.ready"},
                                 "at-most-once", 2);
  ASSERT_TRUE(made);
  const auto& created = std::get<webhook_store::CreatedWebhook>(*made);
  EXPECT_EQ(created.approval_state, "allowed");
  EXPECT_EQ(created.to_json().dump(),
            util::OrderedJson({{"id", created.id},
                               {"url", "https://hooks.example:443/x"},
                               {"events", {"job.completed", "summary.ready"}},
                               {"delivery_mode", "at-most-once"},
                               {"created_at", created.created_at},
                               {"hmac_secret", created.hmac_secret},
                               {"approval_state", "allowed"}})
                .dump());
  auto row = webhook_store::get(pool_, created.id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->hmac_secret, created.hmac_secret);
  EXPECT_EQ((*row)->events, (std::vector<std::string>{"job.completed", "summary.ready"}));

  auto second = webhook_store::create_impl(pool_, "t1", "http://other.example/", {"job.failed"}, "at-least-once", 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<webhook_store::CreatedWebhook>(*second).approval_state, "pending");
  auto third = webhook_store::create_impl(pool_, "t1", "http://other.example/", {"job.failed"}, "at-least-once", 2);
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<webhook_store::CapReached>(*third));
  EXPECT_EQ(*webhook_store::count_by_owner(pool_, "t1"), 2);

  auto no_random = webhook_store::create_impl(pool_, "t2", "http://other.example/", {"job.failed"}, "at-least-once", 50,
                                      [](unsigned char*, std::size_t) { return false; });
  EXPECT_FALSE(no_random);
  EXPECT_EQ(*webhook_store::count_by_owner(pool_, "t2"), 0);
  EXPECT_FALSE(*webhook_store::approval_for(pool_, "no-such-id"));
}

TEST_F(WebhookStoreTest, ListByEventKeepsOnlyLiveAllowedOwnersOfTheEvent) {
  const std::string url = "https://hooks.example/h";
  const std::string future = util::rfc3339(util::now_utc() + std::chrono::hours(1));
  const std::string past = util::rfc3339(util::now_utc() - std::chrono::seconds(1));
  struct Case {
    std::string name;
    testing::ConsumerRow client;
    testing::TokenRow token;
    bool allowed = true;
    bool expected = true;
  };
  const Case cases[] = {
      {"keep", {}, {}, true, true},
      {"keep-unexpired", {}, {0, future}, true, true},
      {"revoked-token", {}, {1, std::nullopt}, true, false},
      {"expired-token", {}, {0, past}, true, false},
      {"unparsable-expiry", {}, {0, "soon"}, true, false},
      {"client-off", {false, std::nullopt, std::nullopt}, {}, true, false},
      {"client-revoked", {true, "2026-01-02T00:00:00+00:00", std::nullopt}, {}, true, false},
      {"pending-destination", {}, {}, false, false},
  };
  std::vector<std::string> wanted;
  for (const auto& c : cases) {
    add_client("c-" + c.name, c.client);
    add_token("t-" + c.name, "c-" + c.name, c.token);
    if (c.allowed) allow("c-" + c.name, url);
    const std::string id = subscribe("t-" + c.name, url, {"job.completed"});
    if (c.expected) wanted.push_back(id);
  }
  // A denied destination, a paused subscription, a token without a client row, another event only.
  add_client("c-denied");
  add_token("t-denied", "c-denied");
  ASSERT_TRUE(egress_consent::deny(pool_, "c-denied", *host_of(url)));
  subscribe("t-denied", url, {"job.completed"});
  const std::string paused = subscribe("t-keep", url, {"job.completed"});
  exec("UPDATE webhook_subscriptions SET status = 'paused' WHERE id = ?", {paused});
  const std::string active = subscribe("t-keep", url, {"job.completed"});
  exec("UPDATE webhook_subscriptions SET status = 'active' WHERE id = ?", {active});
  wanted.push_back(active);
  add_token("t-orphan", "c-missing");
  subscribe("t-orphan", url, {"job.completed"});
  subscribe("t-keep", url, {"job.completed.x", "Job.completed"});

  auto rows = webhook_store::list_by_event(pool_, "job.completed");
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.id);
  std::sort(got.begin(), got.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(got, wanted);
}

TEST_F(WebhookStoreTest, DeliveryLogKeepsTheNewest10000AndSevenDays) {
  const auto now = util::now_utc();
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
       "INSERT INTO webhook_deliveries (id, webhook_id, event, status, attempts, created_at) "
       "SELECT 'old-' || i, 'w', 'e', 'success', 1, ? || printf('%05d', i) FROM n",
       {util::rfc3339(now - std::chrono::hours(1)).substr(0, 19) + ".0"});
  exec("UPDATE webhook_deliveries SET created_at = ? WHERE id = 'old-1'",
       {util::rfc3339(now - std::chrono::hours(2))});
  exec("INSERT INTO webhook_deliveries (id, webhook_id, event, status, attempts, created_at) VALUES "
       "('six-days', 'w', 'e', 'success', 1, ?)",
       {util::rfc3339(now - std::chrono::hours(24 * 6))});
  auto id = webhook_store::insert_pending_delivery(pool_, "w", "job.completed");
  ASSERT_TRUE(id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), 10000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries WHERE id IN ('six-days', 'old-1', 'old-2')"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries WHERE id = ? AND status = 'pending'", {*id}), 1);

  exec("DELETE FROM webhook_deliveries");
  exec("INSERT INTO webhook_deliveries (id, webhook_id, event, status, attempts, created_at) VALUES "
       "('aged', 'w', 'e', 'success', 1, ?), ('recent', 'w', 'e', 'success', 1, ?)",
       {util::rfc3339(now - std::chrono::seconds(webhook_store::DELIVERY_LOG_MAX_AGE_SECONDS + 1)),
        util::rfc3339(now - std::chrono::hours(24 * 6))});
  EXPECT_EQ(*webhook_store::prune_deliveries(pool_), 1);
  EXPECT_EQ(texts("SELECT id FROM webhook_deliveries"), std::vector<std::string>{"recent"});
}

TEST_F(WebhookStoreTest, FinalizeRecordsTheOutcomeAndAFailedPruneStillAnswersTheId) {
  auto id = webhook_store::insert_pending_delivery(pool_, "w", "job.completed");
  ASSERT_TRUE(id);
  ASSERT_TRUE(webhook_store::finalize_delivery(pool_, *id, "failed", 6, 500));
  ASSERT_TRUE(webhook_store::finalize_delivery(pool_, "pruned-meanwhile", "failed", 6, std::nullopt));
  auto listed = webhook_store::list_deliveries(pool_, "w", 100);
  ASSERT_TRUE(listed && listed->size() == 1);
  const auto json = (*listed)[0].to_json();
  EXPECT_EQ(json["status"], "failed");
  EXPECT_EQ(json["attempts"], 6);
  EXPECT_EQ(json["response_status"], 500);
  EXPECT_TRUE(json["last_attempt_at"].is_string());

  // A trigger refuses the prune's age delete; the insert itself stands.
  exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON webhook_deliveries BEGIN SELECT RAISE(ABORT, 'no'); END");
  exec("INSERT INTO webhook_deliveries (id, webhook_id, event, status, attempts, created_at) VALUES "
       "('ancient', 'w', 'e', 'success', 1, '2000-01-01T00:00:00+00:00')");
  util::testing::LogCapture logs;
  auto kept = webhook_store::insert_pending_delivery(pool_, "w", "job.failed");
  ASSERT_TRUE(kept);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries WHERE id = ?", {*kept}), 1);
  EXPECT_EQ(logs.count_from("app_lib::gateway::webhooks::store", "webhook delivery-log prune failed: "), 1u);

  exec("DROP TRIGGER refuse_delete");
}

// The first start's sweep closes what an earlier process left pending, tried attempts kept, and never a delivery
// of this process that is still under way.
TEST_F(WebhookStoreTest, TheSweepClosesOnlyAnEarlierProcesssPendingRows) {
  exec("INSERT INTO webhook_deliveries (id, webhook_id, event, status, attempts, created_at) VALUES "
       "('left', 'w', 'e', 'pending', 1, ?)",
       {util::rfc3339(util::now_utc())});
  auto mine = webhook_store::insert_pending_delivery(pool_, "w", "job.completed");
  ASSERT_TRUE(mine);
  ASSERT_TRUE(webhook_store::note_attempt(pool_, *mine, 1));
  EXPECT_EQ(*webhook_store::fail_stale_pending(pool_), 1);
  EXPECT_EQ(texts("SELECT id || '|' || status || '|' || attempts FROM webhook_deliveries ORDER BY rowid"),
            (std::vector<std::string>{"left|failed|1", *mine + "|pending|1"}));
  ASSERT_TRUE(webhook_store::finalize_delivery(pool_, *mine, "success", 1, 200));
  EXPECT_EQ(*webhook_store::fail_stale_pending(pool_), 0);
}

}  // namespace
}  // namespace corvane::gateway
