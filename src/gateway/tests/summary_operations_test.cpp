#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gateway/summary_operations.h"

namespace corvane::gateway::summary_operations {
namespace {

const util::TimePoint NOW = util::from_unix_millis(1735725600000);  // 2025-01-01T10:00:00Z

std::string at(int seconds_before_now) {
  return util::rfc3339(NOW - std::chrono::seconds(seconds_before_now), util::FractionDigits::Millis, true);
}

OperationReceipt receipt(std::string id, std::string meeting, OperationState state, std::string updated_at) {
  OperationReceipt r;
  r.operation_id = std::move(id);
  r.meeting_id = std::move(meeting);
  r.created_at = updated_at;
  r.updated_at = std::move(updated_at);
  r.state = state;
  return r;
}

class SummaryOperations : public ::testing::Test {
 protected:
  void SetUp() override { reset_for_tests(); }
  void TearDown() override { reset_for_tests(); }
};

TEST_F(SummaryOperations, RecordReplacesByIdAndGetAnswersACopy) {
  EXPECT_FALSE(get("op-1"));
  record(receipt("op-1", "m1", OperationState::Running, at(10)), NOW);
  record(receipt("op-1", "m1", OperationState::Completed, at(5)), NOW);
  auto held = get("op-1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->state, OperationState::Completed);
  EXPECT_EQ(held->updated_at, at(5));

  mark_superseded("op-unknown", NOW);
  EXPECT_FALSE(get("op-unknown"));
  mark_superseded("op-1", NOW);
  EXPECT_EQ(get("op-1")->state, OperationState::Superseded);
  EXPECT_EQ(get("op-1")->updated_at, "2025-01-01T10:00:00.000Z");
  EXPECT_EQ(get("op-1")->created_at, at(5));
}

TEST_F(SummaryOperations, AMeetingKeepsItsNewest256TerminalReceiptsOldestFirstTiesById) {
  // Two share the oldest time: the one with the smaller id goes first.
  record(receipt("op-b", "m1", OperationState::Completed, at(1000)), NOW);
  record(receipt("op-a", "m1", OperationState::Failed, at(1000)), NOW);
  for (int i = 0; i < 254; ++i) {
    record(receipt(fmt::format("op-{:03}", i), "m1", OperationState::Completed, at(500 - i)), NOW);
  }
  record(receipt("other", "m2", OperationState::Completed, at(2000)), NOW);
  EXPECT_TRUE(get("op-a"));
  record(receipt("op-new", "m1", OperationState::Cancelled, at(0)), NOW);  // the 257th of m1
  EXPECT_FALSE(get("op-a"));
  EXPECT_TRUE(get("op-b"));
  EXPECT_TRUE(get("other"));
  EXPECT_TRUE(get("op-new"));
}

TEST_F(SummaryOperations, ActiveReceiptsStayWhateverTheBounds) {
  for (int i = 0; i < 257; ++i) {
    record(receipt(fmt::format("op-{:03}", i), "m1", i % 2 ? OperationState::Running : OperationState::Preparing,
                   at(100000 + i)),
           NOW);
  }
  for (int i = 0; i < 257; ++i) EXPECT_TRUE(get(fmt::format("op-{:03}", i))) << i;
}

TEST_F(SummaryOperations, TerminalReceiptsOlderThanADayGoAtTheNextRecord) {
  const int hours25 = 25 * 3600;
  record(receipt("old-terminal", "m1", OperationState::Completed, at(hours25)), NOW - std::chrono::hours(2));
  record(receipt("old-active", "m1", OperationState::Running, at(hours25)), NOW - std::chrono::hours(2));
  record(receipt("odd-time", "m1", OperationState::Failed, "yesterday"), NOW - std::chrono::hours(2));
  EXPECT_TRUE(get("old-terminal"));  // 23 hours old when recorded
  record(receipt("other", "m2", OperationState::Running, at(0)), NOW);
  EXPECT_FALSE(get("old-terminal"));
  EXPECT_TRUE(get("old-active"));
  EXPECT_TRUE(get("odd-time"));
}

TEST_F(SummaryOperations, APoisonedMapRecordsNothingAndFindsNothing) {
  record(receipt("op-1", "m1", OperationState::Completed, at(5)), NOW);
  set_poisoned_for_tests(true);
  EXPECT_FALSE(get("op-1"));
  record(receipt("op-2", "m1", OperationState::Completed, at(5)), NOW);
  mark_superseded("op-1", NOW);
  set_poisoned_for_tests(false);
  EXPECT_FALSE(get("op-2"));
  ASSERT_TRUE(get("op-1"));
  EXPECT_EQ(get("op-1")->state, OperationState::Completed);
}

TEST(SummaryOperationsDrop, DropsOnlyTerminalReceiptsOfTheMeetingUpToTheCount) {
  ReceiptMap map;
  for (auto r : {receipt("a", "m1", OperationState::Completed, "2"), receipt("b", "m1", OperationState::Running, "1"),
                 receipt("c", "m2", OperationState::Failed, "0"), receipt("d", "m1", OperationState::Interrupted, "3")}) {
    map[r.operation_id] = r;
  }
  drop_oldest_terminal(map, 0, "m1");
  EXPECT_EQ(map.size(), 4u);
  drop_oldest_terminal(map, 5, std::string("m1"));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.contains("b"));
  EXPECT_TRUE(map.contains("c"));
}

}  // namespace
}  // namespace corvane::gateway::summary_operations
