/*
 * Checks how the loopback, LAN and webhooks doors are worked out from database rows, the config
 * and the process-wide flags, and how a change of doors is announced. The tests write consumers,
 * tokens, pairings and subscriptions to the database, then gather the inputs and derive the doors
 * anew for each check, so a changed row, flag or clock shows at once. The last test records what
 * the sink emits.
 */
#include "gateway/integrations/doors.h"

#include <gtest/gtest.h>

#include "gateway/tests/integrations_test_support.h"

namespace corvane::gateway::doors {
namespace {

using testing::at;

class DoorsTest : public testing::IntegrationsDbTest {
 protected:
  void serve() {
    LISTENERS_BOUND.store(true);
    GATEWAY_ENABLED.store(true);
  }
  Doors doors(const GatewayConfig& config = {}) {
    const auto inputs = gather_inputs(pool_, config, now_);
    return derive(inputs, inputs.engine_up);
  }
  bool network_holder() { return has_live_holder(pool_, NETWORK_CONSUMER_QUERY, "network-consumer", now_); }
};

TEST_F(DoorsTest, NoDoorOpensWhileTheListenersAreNotBound) {
  consumer("phone", "device", "phone");
  token("t", "phone", {.reach = "network"});
  GATEWAY_ENABLED.store(true);
  // The fields stand for loopback, lan and webhooks, in that order. The API is on and a network
  // token exists, so only the unbound listeners keep the doors shut.
  EXPECT_EQ(doors(), (Doors{false, false, false}));
  serve();
  EXPECT_EQ(doors(), (Doors{true, true, false}));
  EXPECT_EQ(doors(GatewayConfig{.lan_off = true}), (Doors{true, false, false}));
}

TEST_F(DoorsTest, ANetworkCredentialHoldsTheLanDoorOnlyUntilItExpires) {
  consumer("phone", "device", "phone");
  // No expiry holds the door. An expiry equal to now_ has already passed, one a nanosecond later
  // still holds, and text that is not a timestamp counts as expired.
  const struct {
    std::optional<std::string> expires_at;
    bool holds;
  } cases[] = {
      {std::nullopt, true},
      {util::rfc3339(now_, util::FractionDigits::Nanos), false},
      {util::rfc3339(now_ + std::chrono::nanoseconds(1)), true},
      {"tomorrow", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A token left from an earlier case, such as the one without expiry, would hold the door by
    // itself and hide the result.
    exec("DELETE FROM gateway_tokens");
    token("t" + std::to_string(i++), "phone", {.reach = "network", .expires_at = c.expires_at});
    EXPECT_EQ(network_holder(), c.holds) << c.expires_at.value_or("NULL");
  }
  // Disabled and revoked consumers and revoked credentials never hold a door.
  exec("UPDATE gateway_tokens SET expires_at = NULL");
  exec("UPDATE gateway_consumers SET enabled = 0");
  EXPECT_FALSE(network_holder());
  // Each step reverts the one before it, so that a single fact denies the door each time. The
  // expiry was cleared first because the last case left "tomorrow", which denies it on its own.
  exec("UPDATE gateway_consumers SET enabled = 1, revoked_at = '2025-01-01T09:00:00+00:00'");
  EXPECT_FALSE(network_holder());
  exec("UPDATE gateway_consumers SET revoked_at = NULL");
  exec("UPDATE gateway_tokens SET is_revoked = 1");
  EXPECT_FALSE(network_holder());
}

TEST_F(DoorsTest, APendingPairingAloneOpensTheLanDoorForItsLifetime) {
  serve();
  // The deadline lies 600 seconds ahead, yet the door shuts at 301: the age of the request decides
  // here, and exactly 300 seconds still counts as pending.
  pairing_deadline(now_ + std::chrono::minutes(10));
  pairing_request("r", util::rfc3339(now_));
  EXPECT_TRUE(doors().lan);
  now_ += std::chrono::seconds(300);
  EXPECT_TRUE(doors().lan);
  now_ += std::chrono::seconds(1);
  EXPECT_FALSE(doors().lan);
}

TEST_F(DoorsTest, TheWebhooksDoorFollowsTheSubscriptionOwner) {
  serve();
  consumer("k", "key", "key");
  // A "computer" reach does not open the LAN door, hence the false in the middle below.
  token("t", "k", {.reach = "computer"});
  subscription("s", "t", "https://example.com/hook", "job.completed");
  EXPECT_EQ(doors(), (Doors{true, false, true}));
  EXPECT_FALSE(doors(GatewayConfig{.webhooks_off = true}).webhooks);
  // The subscription row stays as it is; revoking the token it belongs to is enough to shut the
  // door.
  exec("UPDATE gateway_tokens SET is_revoked = 1");
  EXPECT_FALSE(doors().webhooks);
}

TEST_F(DoorsTest, WithTheDatabaseGoneOnlyTheLoopbackDoorFollowsTheEngine) {
  serve();
  consumer("phone", "device", "phone");
  token("t", "phone", {.reach = "network"});
  // The network token can no longer be read, so the LAN door shuts, while loopback needs only the
  // two flags.
  pool_.close();
  EXPECT_EQ(doors(), (Doors{true, false, false}));
}

struct RecordedEmitter : shell::EventEmitter {
  std::vector<std::pair<std::string, std::string>> sent;
  util::Status emit(std::string_view event, const util::OrderedJson& payload) override {
    sent.emplace_back(std::string(event), payload.dump());
    // Fails after recording, so a sink that gave up on the first error would leave the second
    // event out of `sent`.
    return util::fail("no window");
  }
  util::Status emit_to(std::string_view, std::string_view, const util::OrderedJson&) override { return {}; }
};

TEST(AppDoorSink, EveryCallAnnouncesBothEventsEvenWhenEmittingFails) {
  RecordedEmitter emitter;
  AppDoorSink sink(emitter);
  sink.emit_doors_changed(Doors{true, false, true});
  // The same doors again: the sink does not compare with its last call, so four events are
  // expected, not two.
  sink.emit_doors_changed(Doors{true, false, true});
  const std::pair<std::string, std::string> doors_changed{"integrations-doors-changed",
                                                          R"({"loopback":true,"lan":false,"webhooks":true})"};
  const std::pair<std::string, std::string> automation{"automation-door-changed",
                                                       R"({"loopback":true,"lan":false,"webhooks":true})"};
  EXPECT_EQ(emitter.sent, (std::vector<std::pair<std::string, std::string>>{doors_changed, automation, doors_changed,
                                                                            automation}));
}

}  // namespace
}  // namespace corvane::gateway::doors
