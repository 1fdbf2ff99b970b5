// Support of the Integrations tests: a gateway database with every gateway table, the Integrations clock held at
// one instant, and helpers that place consumers, credentials, subscriptions, destinations, pairing requests and
// door events directly. Every process-wide switch and slot the tests touch is put back when a test ends.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gateway/pairing/cert_fingerprint.h"
#include "gateway/integrations/integrations_clock.h"
#include "gateway/pairing/pairing_store.h"
#include "gateway/integrations/pending_undo.h"
#include "gateway/lifecycle/schema.h"
#include "gateway/integrations/switches.h"
#include "gateway/lifecycle/runtime_commands.h"
#include "gateway/tests/gateway_db_support.h"
#include "util/time_format.h"

namespace corvane::gateway::testing {

// Puts a test in front of a database with the gateway tables and a clock that stands at now_, and
// lets it insert rows directly. SetUp creates the tables, resets the process-wide state and only
// then installs the clock, because the reset also replaces the clock. TearDown resets again before
// the base class finishes, so the clock lambda, which holds the fixture's this, is gone before the
// fixture is. The rows are linked by the ids the test passes in: a token names its consumer and a
// subscription names its token.
inline util::TimePoint at(std::string_view text) { return util::parse_rfc3339(text).value(); }

// Runs at both ends of a test, so a test starts from the same values whatever ran earlier in the
// process.
inline void reset_integrations_state() {
  START_WANTED.store(false);
  LISTENERS_BOUND.store(false);
  GATEWAY_ENABLED.store(false);
  WEBHOOKS_LIVE.store(false);
  LAN_BOUND_GENERATION.store(0);
  clear_bind_failure();
  clear_pending_undo_for_tests();
  clear_cert_fingerprint_for_tests();
  set_webhook_local_allowlist({});
  set_integrations_clock_for_tests({});
}

class IntegrationsDbTest : public GatewayDbTest {
 protected:
  void SetUp() override {
    GatewayDbTest::SetUp();
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs and resets
    // the switches.
    ASSERT_TRUE(ensure_gateway_schema(pool_));
    ASSERT_TRUE(pairing_store::ensure_pairing_claim_schema(pool_));
    reset_integrations_state();
    // The lambda reads now_ at each call, so a test moves the time by assigning now_ and need not
    // install the clock again.
    set_integrations_clock_for_tests([this] { return now_; });
  }
  void TearDown() override {
    reset_integrations_state();
    GatewayDbTest::TearDown();
  }

  void consumer(const std::string& id, const std::string& kind, const std::string& name, bool enabled = true,
                std::optional<std::string> revoked_at = std::nullopt,
                const std::string& created_at = "2025-01-01T08:00:00+00:00") {
    exec("INSERT INTO gateway_consumers (id, kind, name, created_at, revoked_at, enabled) VALUES (?, ?, ?, ?, ?, ?)",
         {id, kind, name, created_at, opt(revoked_at), std::int64_t{enabled ? 1 : 0}});
  }
  // The defaults describe a read credential that is not revoked and has no expiry; an absent
  // optional is stored as NULL.
  struct Token {
    std::string scopes = "read";
    std::string reach = "computer";
    std::string created_at = "2025-01-01T08:30:00+00:00";
    std::optional<std::string> expires_at;
    std::optional<std::string> last_used_at;
    bool revoked = false;
  };
  void token(const std::string& id, const std::string& consumer_id, const Token& t) {
    exec("INSERT INTO gateway_tokens (id, token_hash, client_name, consumer_id, scopes, reach, created_at, "
         "expires_at, last_used_at, is_revoked) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {id, "hash-" + id, consumer_id, consumer_id, t.scopes, t.reach, t.created_at, opt(t.expires_at),
          opt(t.last_used_at), std::int64_t{t.revoked ? 1 : 0}});
  }
  void subscription(const std::string& id, const std::string& token_id, const std::string& url,
                    const std::string& events) {
    exec("INSERT INTO webhook_subscriptions (id, owner_token_id, url, events, delivery_mode, hmac_secret, "
         "created_at) VALUES (?, ?, ?, ?, 'json', 'secret', '2025-01-01T08:40:00+00:00')",
         {id, token_id, url, events});
  }
  void consent(const std::string& consumer_id, const std::string& host, const std::string& state,
               const std::string& decided_at = "2025-01-01T08:50:00+00:00") {
    exec("INSERT INTO gateway_egress_consent (consumer_id, host, state, decided_at) VALUES (?, ?, ?, ?)",
         {consumer_id, host, state, decided_at});
  }
  void pairing_request(const std::string& id, const std::string& created_at, const std::string& scopes = "read") {
    exec("INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at, peer_ip) "
         "VALUES (?, ?, ?, 'pending', ?, '192.168.1.7')",
         {id, "phone " + id, scopes, created_at});
  }
  // The window is one row with id 1, so a second call moves the deadline and adds no second row.
  void pairing_deadline(util::TimePoint deadline) {
    exec("INSERT INTO pairing_window (id, deadline) VALUES (1, ?) ON CONFLICT(id) DO UPDATE SET deadline = "
         "excluded.deadline",
         {util::rfc3339(deadline)});
  }

  static database::Value opt(const std::optional<std::string>& text) {
    return text ? database::Value(*text) : database::Value(database::Null{});
  }

  // One minute past ten, which is 2 h 1 min after the default creation time of a consumer.
  util::TimePoint now_ = at("2025-01-01T10:01:00+00:00");
};

}  // namespace corvane::gateway::testing
