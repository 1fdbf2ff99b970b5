// Support of the webhook tests: the gateway tables in a real SQLite file, and helpers that file a client, a token
// of it, a subscription and the client's consent for its destination in one call.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gateway/integrations/egress_consent.h"
#include "gateway/lifecycle/schema.h"
#include "gateway/tests/gateway_db_support.h"
#include "gateway/webhooks/store.h"

namespace corvane::gateway::testing {

struct ConsumerRow {
  bool enabled = true;
  std::optional<std::string> revoked_at;
  std::optional<std::string> scope;  // meeting_scope_mode
};
struct TokenRow {
  std::int64_t revoked = 0;
  std::optional<std::string> expires_at;
};

class WebhookDbTest : public GatewayDbTest {
 protected:
  void SetUp() override {
    GatewayDbTest::SetUp();
    auto made = ensure_gateway_schema(pool_);
    ASSERT_TRUE(made) << made.error().text();
  }

  void add_client(const std::string& id, ConsumerRow c = {}) {
    exec("INSERT INTO gateway_consumers (id, kind, name, created_at, revoked_at, enabled, meeting_scope_mode) "
         "VALUES (?, 'cli', ?, '2026-01-01T00:00:00+00:00', ?, ?, ?)",
         {id, id, c.revoked_at ? database::Value(*c.revoked_at) : database::Value(database::Null{}),
          std::int64_t{c.enabled ? 1 : 0}, c.scope ? database::Value(*c.scope) : database::Value(database::Null{})});
  }
  void add_token(const std::string& id, const std::string& consumer, TokenRow t = {}) {
    exec("INSERT INTO gateway_tokens (id, token_hash, client_name, scopes, created_at, is_revoked, expires_at, "
         "consumer_id) VALUES (?, ?, ?, 'read', '2026-01-01T00:00:00+00:00', ?, ?, ?)",
         {id, "hash-" + id, consumer, t.revoked,
          t.expires_at ? database::Value(*t.expires_at) : database::Value(database::Null{}), consumer});
  }
  // A subscription of `token` to `url`; answers its id.
  std::string subscribe(const std::string& token, const std::string& url, std::vector<std::string> events,
                        const std::string& mode = "at-least-once") {
    auto made = webhooks::store::create_impl(pool_, token, url, events, mode, 50);
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    if (!made) return {};
    auto* created = std::get_if<webhooks::store::CreatedWebhook>(&*made);
    EXPECT_NE(created, nullptr);
    return created ? created->id : std::string();
  }
  void allow(const std::string& consumer, const std::string& url) {
    auto r = egress_consent::decide(pool_, consumer, *egress_consent::host_of(url),
                                    egress_consent::ConsentState::Allowed);
    ASSERT_TRUE(r) << r.error().text();
  }
  // A live client "c1" with token "t1" (every meeting) subscribed to `url` and allowed to post there.
  std::string live_subscription(const std::string& url, std::vector<std::string> events,
                                const std::string& mode = "at-least-once") {
    add_client("c1");
    add_token("t1", "c1");
    allow("c1", url);
    return subscribe("t1", url, std::move(events), mode);
  }
};

}  // namespace corvane::gateway::testing
