/*
 * Exercises the single slot that holds the values of the last switch until they are undone or
 * expire. replace_pending_undo fills the slot and issues a token, snapshot_undo shows it, and
 * matching_undo gives the values back for that token. The last argument of matching_undo says
 * whether a match also empties the slot. Time is passed in, so the expiry is tested without
 * waiting, and the fixture clears the slot around each test because it outlives them.
 */
#include "gateway/integrations/pending_undo.h"

#include <gtest/gtest.h>

#include "gateway/tests/integrations_test_support.h"

namespace corvane::gateway {
namespace {

using testing::at;

class PendingUndoTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_pending_undo_for_tests(); }
  void TearDown() override { clear_pending_undo_for_tests(); }
  // Gives the message of a refusal and checks that its code is InvalidInput. Unexpected success
  // yields "accepted", so the comparison in the caller fails readably.
  static std::string refusal(const std::expected<UndoValues, IntegrationsError>& r) {
    EXPECT_FALSE(r);
    if (r) return "accepted";
    EXPECT_EQ(r.error().code, IntegrationsCode::InvalidInput);
    return r.error().message;
  }
  const util::TimePoint t0 = at("2025-01-01T10:00:00.25+00:00");
};

TEST_F(PendingUndoTest, AcceptedUpToItsExpiryThenExpiredThenGone) {
  EXPECT_EQ(refusal(matching_undo("x", t0, false)), "There is nothing to undo any more.");
  const auto undo = replace_pending_undo({.api_enabled = true, .lan_off = false, .webhooks_off = true}, t0);
  EXPECT_EQ(undo.token.size(), 36u);
  auto shown = snapshot_undo(t0);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->token, undo.token);
  // The start at 00.25 s plus a window of 8 s, written with three decimals.
  EXPECT_EQ(shown->expires_at, "2025-01-01T10:00:08.250+00:00");

  auto at_expiry = matching_undo(undo.token, t0 + UNDO_WINDOW, false);
  ASSERT_TRUE(at_expiry);
  EXPECT_EQ(*at_expiry, (UndoValues{true, false, true}));
  EXPECT_EQ(refusal(matching_undo(undo.token, t0 + UNDO_WINDOW + std::chrono::nanoseconds(1), true)),
            "That undo has expired.");
  // The time is back inside the window, yet nothing is found: the expired attempt emptied the
  // slot.
  EXPECT_EQ(refusal(matching_undo(undo.token, t0, true)), "There is nothing to undo any more.");
}

TEST_F(PendingUndoTest, ASecondSwitchReplacesTheFirstAndConsumingEmptiesTheSlot) {
  const auto first = replace_pending_undo({}, t0);
  const auto second = replace_pending_undo({.lan_off = true}, t0 + std::chrono::seconds(1));
  EXPECT_NE(first.token, second.token);
  // A wrong token leaves the slot alone even when consuming is asked for, so the second token
  // still works below.
  EXPECT_EQ(refusal(matching_undo(first.token, t0 + std::chrono::seconds(2), true)),
            "That undo is no longer the pending one.");
  auto used = matching_undo(second.token, t0 + std::chrono::seconds(2), true);
  ASSERT_TRUE(used);
  EXPECT_TRUE(used->lan_off);
  EXPECT_EQ(refusal(matching_undo(second.token, t0 + std::chrono::seconds(2), true)),
            "There is nothing to undo any more.");
}

TEST_F(PendingUndoTest, ASnapshotAfterTheExpiryDropsIt) {
  const auto undo = replace_pending_undo({}, t0);
  EXPECT_FALSE(snapshot_undo(t0 + UNDO_WINDOW + std::chrono::milliseconds(1)).has_value());
  EXPECT_EQ(refusal(matching_undo(undo.token, t0, false)), "There is nothing to undo any more.");
}

}  // namespace
}  // namespace corvane::gateway
