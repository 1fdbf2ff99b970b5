/*
 * Drives the calls that switch the API, webhooks and LAN doors, undo a switch and store the local
 * webhook targets, with a Persist standing in for the write of the config. Tests pass the config
 * returned by one call on to the next and compare it with what Persist kept and with the
 * process-wide flags, generation and undo slot the calls publish. That shared state outlives a
 * test, so the fixture resets it before and after. Time is passed in as a fixed value, which makes
 * the undo expiry exact.
 */
#include "gateway/integrations/door_switches.h"

#include <gtest/gtest.h>

#include "gateway/tests/integrations_test_support.h"

namespace corvane::gateway {
namespace {

using testing::at;

// The persist function of the switches: records every record it was asked to save and fails on request.
struct Persist {
  std::vector<GatewayConfig> saved;
  bool fail = false;
  // The returned function points back at this Persist and must not outlive it. In exchange,
  // changing `fail` later also affects savers already handed out.
  ConfigSaver saver() {
    return [this](const GatewayConfig& next) -> util::Status {
      // The refusal comes before the push, so `saved` holds only configs whose save succeeded.
      if (fail) return util::fail("File too large");
      saved.push_back(next);
      return util::ok();
    };
  }
};

class DoorSwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_integrations_state(); }
  void TearDown() override { testing::reset_integrations_state(); }
  // Joins code and text, so that one comparison checks both.
  static std::string message(const IntegrationsError& e) { return std::string(code_text(e.code)) + ": " + e.message; }
  Persist persist_;
  const util::TimePoint now_ = at("2025-01-01T10:00:00+00:00");
};

TEST_F(DoorSwitchesTest, TheApiSwitchPublishesItsFlagsAndOffersAnUndoOnlyAfterASave) {
  GatewayConfig current;
  current.webhooks_enabled = true;
  current.lan_off = true;
  // Read first because only differences matter: +1 after the saved "on", still +1 after the failed
  // "on", +2 after the failed "off".
  const auto generation = CONFIG_GENERATION.load();
  auto on = set_api_enabled_impl(current, true, persist_.saver(), now_);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(on->config.enabled);
  EXPECT_EQ(persist_.saved.size(), 1u);
  EXPECT_EQ(CONFIG_GENERATION.load(), generation + 1);
  EXPECT_TRUE(GATEWAY_ENABLED.load());
  EXPECT_TRUE(WEBHOOKS_LIVE.load());
  EXPECT_EQ(on->undo.expires_at, "2025-01-01T10:00:08+00:00");
  ASSERT_EQ(snapshot_undo(now_)->token, on->undo.token);
  // The first two are enabled and webhooks_enabled as they were before the call. The third is
  // false although lan_off was true, so it is not a plain copy of lan_off.
  EXPECT_EQ(matching_undo(on->undo.token, now_, false).value(), (UndoValues{false, true, false}));

  // A failed save of "on" changes nothing and keeps the old undo.
  clear_pending_undo_for_tests();
  // Lowered by hand so that a flag published despite the failed save would show. `current` still
  // has enabled false, so this is again a switch from off to on.
  GATEWAY_ENABLED.store(false);
  persist_.fail = true;
  auto failed_on = set_api_enabled_impl(current, true, persist_.saver(), now_);
  ASSERT_FALSE(failed_on);
  EXPECT_EQ(message(failed_on.error()), "persist_failed: The change could not be saved, so nothing changed.");
  EXPECT_EQ(CONFIG_GENERATION.load(), generation + 1);
  EXPECT_FALSE(GATEWAY_ENABLED.load());
  EXPECT_FALSE(snapshot_undo(now_).has_value());

  // A failed save of "off" still switches the API off for this run, without an undo.
  GATEWAY_ENABLED.store(true);
  WEBHOOKS_LIVE.store(true);
  // The config and both flags now describe a running API, and `fail` is still set from the block
  // above.
  current.enabled = true;
  auto failed_off = set_api_enabled_impl(current, false, persist_.saver(), now_);
  ASSERT_FALSE(failed_off);
  EXPECT_EQ(message(failed_off.error()),
            "persist_failed: Off now, but the change could not be saved. Corvane will start the API again next launch.");
  EXPECT_FALSE(GATEWAY_ENABLED.load());
  EXPECT_FALSE(WEBHOOKS_LIVE.load());
  // The generation rises although nothing was saved, because the published state did change.
  EXPECT_EQ(CONFIG_GENERATION.load(), generation + 2);
  EXPECT_FALSE(snapshot_undo(now_).has_value());
}

TEST_F(DoorSwitchesTest, UndoRestoresTheThreeValuesEvenAfterACloserChanged) {
  GatewayConfig before;
  before.enabled = true;
  before.webhooks_enabled = true;
  auto off = set_api_enabled_impl(before, false, persist_.saver(), now_);
  ASSERT_TRUE(off);
  // The LAN door is closed by hand in between.
  auto closed = set_door_off_impl(off->config, DoorKind::Lan, true, persist_.saver());
  ASSERT_TRUE(closed);
  // Eight seconds after now_ is the very moment of expiry pinned in the first test, and the undo
  // must still be accepted then.
  auto restored = undo_impl(*closed, off->undo.token, now_ + std::chrono::seconds(8), persist_.saver());
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_TRUE(restored->enabled);
  // lan_off was false when the undo was taken, so the close made in between is reverted too.
  EXPECT_FALSE(restored->lan_off);
  EXPECT_TRUE(GATEWAY_ENABLED.load());
  EXPECT_TRUE(WEBHOOKS_LIVE.load());
  // The first undo used the token up. A second try is refused even at now_, well inside the
  // window.
  EXPECT_EQ(undo_impl(*restored, off->undo.token, now_, persist_.saver()).error().message,
            "There is nothing to undo any more.");

  // An undo back to off whose save fails still turns the API off and uses the undo up.
  auto on = set_api_enabled_impl(GatewayConfig{}, true, persist_.saver(), now_);
  ASSERT_TRUE(on);
  persist_.fail = true;
  auto failed = undo_impl(on->config, on->undo.token, now_, persist_.saver());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, PERSIST_FAILED_OFF);
  EXPECT_FALSE(GATEWAY_ENABLED.load());
  EXPECT_FALSE(snapshot_undo(now_).has_value());
}

TEST_F(DoorSwitchesTest, TheWebhooksSwitchPublishesDeliveriesOnlyAfterASave) {
  GatewayConfig current;
  current.enabled = true;
  auto on = set_webhooks_enabled_impl(current, true, persist_.saver());
  ASSERT_TRUE(on);
  EXPECT_TRUE(WEBHOOKS_LIVE.load());
  EXPECT_TRUE(GATEWAY_ENABLED.load());
  persist_.fail = true;
  // Unlike switching the API off, switching webhooks off depends on the save: when it fails, the
  // flag stays up.
  auto failed = set_webhooks_enabled_impl(*on, false, persist_.saver());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, PERSIST_FAILED_UNCHANGED);
  EXPECT_TRUE(WEBHOOKS_LIVE.load());
  // `fail` is still set, so these two show that the LAN and single-door switches report a failed
  // save as well.
  EXPECT_FALSE(set_lan_enabled_impl(current, true, persist_.saver()));
  EXPECT_FALSE(set_door_off_impl(current, DoorKind::Webhooks, true, persist_.saver()));
}

TEST_F(DoorSwitchesTest, LocalTargetsAreNormalisedAndCheckedBeforeAnythingIsSaved) {
  const std::string invalid = "invalid_host_port: Enter host:port, e.g. 127.0.0.1:5678";
  const std::string never = "target_never_allowed: Link-local and metadata addresses can never be allowed.";
  // The left side is the entry as typed, the right side the stored form or "code: message". Spaces
  // and capitals are normalised and IPv6 keeps its brackets. A plus before the port is accepted
  // and kept, while ports 0 and 65536 fall just outside the accepted range.
  const std::vector<std::pair<std::string, std::string>> cases{
      {" LocalHost:8080 ", "localhost:8080"},
      {"[::1]:8080", "[::1]:8080"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"192.168.1.20:443", "192.168.1.20:443"},
      {"localhost:+99", "localhost:+99"},
      {"169.254.169.254:80", never},
      {"0.0.0.0:80", never},
      {"127.0.0.1", invalid},
      {"127.0.0.1:", invalid},
      {":8080", invalid},
      {"127.0.0.1:0", invalid},
      {"h:65536", invalid},
      {"h:80a", invalid},
  };
  for (const auto& [entry, expected] : cases) {
    auto normalized = normalize_local_target(entry);
    EXPECT_EQ(normalized ? *normalized : message(normalized.error()), expected) << entry;
  }

  // The two entries differ only in case and both become localhost:8080, so duplicates are looked
  // for after normalising.
  auto duplicate = set_webhook_local_targets_impl({}, {"localhost:8080", "LOCALHOST:8080"}, persist_.saver());
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(message(duplicate.error()), "target_already_allowed: That target is already allowed");
  // One forbidden entry rejects the whole list: the good first target is neither saved nor
  // published.
  EXPECT_FALSE(set_webhook_local_targets_impl({}, {"127.0.0.1:8080", "0.0.0.0:80"}, persist_.saver()));
  EXPECT_TRUE(persist_.saved.empty());
  EXPECT_TRUE(webhook_local_allowlist()->empty());

  auto kept = set_webhook_local_targets_impl({}, {" LocalHost:8080 ", "[::1]:8080"}, persist_.saver());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->webhook_local_allowlist, (std::vector<std::string>{"localhost:8080", "[::1]:8080"}));
  EXPECT_EQ(*webhook_local_allowlist(), kept->webhook_local_allowlist);
  // An empty list is a valid value that clears both the config and the published list, not a
  // request to leave them alone.
  auto emptied = set_webhook_local_targets_impl(*kept, {}, persist_.saver());
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->webhook_local_allowlist.empty());
  EXPECT_TRUE(webhook_local_allowlist()->empty());
}

}  // namespace
}  // namespace corvane::gateway
