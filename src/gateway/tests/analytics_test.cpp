/*
 * Checks which usage events the gateway sends, with which labels, and when it holds them back. A
 * test that expects events first creates a SentEvents, then a runtime, and emits through
 * on_runtime, because an event emitted off a runtime is dropped. on_runtime blocks until the work
 * has run, so the captured list can be read straight afterwards. The roll-up is driven in two
 * ways: by calling flush directly, and through its own timer with a sleep function that the test
 * controls. The bucket and version tests need no runtime.
 */
#include "gateway/analytics.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "finalize/analytics_events.h"
#include "gateway/server_version.h"
#include "gateway/tests/sent_events.h"
#include "shell/runtime.h"

namespace corvane::gateway::analytics {
namespace {

using testing::Sent;
using testing::SentEvents;

// Runs `work` on a task runtime's thread (where events may be sent) and waits for it.
void on_runtime(shell::Runtime& runtime, const std::function<void()>& work) {
  // The spawned task borrows `done` and `work` by reference, so this frame has to stay alive until
  // the task has run. The wait at the end sees to that.
  std::promise<void> done;
  runtime.spawn([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(GatewayAnalytics, EventsAreSentOnlyFromARuntimeWithTheirLabels) {
  SentEvents events;
  emit_door_changed(Door::Webhooks, false);  // the test thread runs no runtime: dropped
  EXPECT_TRUE(events.sent().empty());
  shell::Runtime runtime(2);
  on_runtime(runtime, [] {
    emit_door_changed(Door::Webhooks, false);
    emit_delivery_outcome(false, DeliveryOutcome::Retried, 2);
    emit_consumer_granted(ConsumerLabel::Loopback, 1);
    // 299 seconds is the last value below the five-minute limit, hence "under_5m". An import whose
    // size isn't known gets the label "unknown" rather than the smallest bucket.
    emit_wait_ended(WaitReason::AccessEnded, waited_bucket(299));
    emit_import_admission(Admission::RejectedTooLarge, size_bucket(std::nullopt));
  });
  auto sent = events.sent();
  // Six emits, five events: the one made on the test thread was not kept for later. The assert
  // also stops the test before the indexing below could run past the end.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].name, "automation_door_changed");
  EXPECT_EQ(sent[0].properties, (Properties{{"door", "webhooks"}, {"open", "false"}}));
  EXPECT_EQ(sent[1].properties, (Properties{{"channel", "webhook"}, {"outcome", "retried"}, {"attempt", "2"}}));
  EXPECT_EQ(sent[2].properties, (Properties{{"kind", "loopback"}, {"scope_count", "1"}}));
  EXPECT_EQ(sent[3].properties, (Properties{{"reason", "access_ended"}, {"waited", "under_5m"}}));
  EXPECT_EQ(sent[4].properties, (Properties{{"admission", "rejected_too_large"}, {"size", "unknown"}}));
}

// A limit belongs to the bucket above it: 4 seconds is under 5s, 5 seconds is already in the next
// bucket.
TEST(GatewayAnalytics, BucketsAtTheirBoundaries) {
  EXPECT_EQ(waited_bucket(4), WaitedBucket::Under5s);
  EXPECT_EQ(waited_bucket(5), WaitedBucket::Under1m);
  EXPECT_EQ(waited_bucket(60), WaitedBucket::Under5m);
  EXPECT_EQ(waited_bucket(300), WaitedBucket::Longer);
  // The sizes are binary units: 10'485'760 is 10 * 1024 * 1024, so one byte less is still
  // Under10mb.
  EXPECT_EQ(size_bucket(10'485'759), SizeBucket::Under10mb);
  EXPECT_EQ(size_bucket(10'485'760), SizeBucket::Under100mb);
  EXPECT_EQ(size_bucket(104'857'600), SizeBucket::Under1gb);
  EXPECT_EQ(size_bucket(1'073'741'824), SizeBucket::Larger);
}

TEST(GatewayAnalytics, TheRollupCountsByClassAndReasonAndSendsNothingForAnEmptyWindow) {
  SentEvents events;
  shell::Runtime runtime(2);
  OutcomeRollup rollup;
  for (int i = 0; i < 3; ++i) rollup.record(OutcomeClass::Ok);
  rollup.record(OutcomeClass::Denied, DenialReason::Unauthorized);
  rollup.record(OutcomeClass::Denied, DenialReason::InsufficientScope);
  rollup.record(OutcomeClass::Failed);
  // This raises "failed" to 2 but leaves "denied_not_prearmed" at 0.
  rollup.record(OutcomeClass::Failed, DenialReason::NotPrearmed);  // a reason only counts with a denial
  EXPECT_FALSE(rollup.timer_started());  // counted off the runtime: no timer
  on_runtime(runtime, [&] { rollup.flush(); });
  // The first flush also set the counts back to zero, so this one finds an empty window.
  on_runtime(runtime, [&] { rollup.flush(); });  // nothing counted since: nothing sent
  // A denial from the hardening layer carries no reason.
  rollup.record(OutcomeClass::Denied);
  on_runtime(runtime, [&] { rollup.flush(); });
  auto sent = events.sent();
  // Three flushes, two events.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "automation_request_outcome");
  EXPECT_EQ(sent[0].properties, (Properties{{"ok", "3"},
                                            {"denied", "2"},
                                            {"failed", "2"},
                                            {"denied_unauthorized", "1"},
                                            {"denied_insufficient_scope", "1"},
                                            {"denied_not_prearmed", "0"},
                                            {"window_minutes", "15"}}));
  // 1 and not 3, as the earlier two denials went out with the first event. The per-reason counts
  // need not add up to "denied".
  EXPECT_EQ(sent[1].properties.at("denied"), "1");
  EXPECT_EQ(sent[1].properties.at("denied_unauthorized"), "0");
  EXPECT_EQ(sent[1].properties.at("denied_insufficient_scope"), "0");
}

TEST(GatewayAnalytics, TheFlushTimerStartsOnceOnTheRuntimeAndFlushesEveryWindow) {
  SentEvents events;
  // The runtime outlives the timer's channel and roll-up: the timer stays asleep in its window at the end.
  shell::Runtime runtime(2);
  // Each window ends when the test says so.
  auto windows = std::make_shared<shell::Channel<int>>();
  std::atomic<int> sleeps{0};
  std::vector<std::chrono::seconds> asked;
  std::mutex asked_mutex;
  // Replaces the real sleep. It notes the window it was asked for, then suspends until the test
  // sends on the channel, so a window takes no real time.
  OutcomeRollup rollup([&, windows](std::chrono::seconds window) -> shell::Task<void> {
    {
      // The inner block releases the mutex before the co_await. Held across it, the lock would
      // stay taken while the timer sleeps, and the test's own lock at the end would block.
      std::lock_guard lock(asked_mutex);
      asked.push_back(window);
    }
    ++sleeps;
    co_await windows->receive();
  });
  auto wait_for_sleeps = [&](int n) {
    // Gives up after 1000 rounds of 10 ms, about ten seconds. It doesn't fail by itself; the
    // checks on `sleeps` after it do.
    for (int i = 0; i < 1000 && sleeps < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // Two records on the runtime must start one timer, not two. A second timer would raise `sleeps`
  // beyond the expected count.
  on_runtime(runtime, [&] {
    rollup.record(OutcomeClass::Ok);
    rollup.record(OutcomeClass::Ok);
  });
  EXPECT_TRUE(rollup.timer_started());
  wait_for_sleeps(1);
  windows->send(1);
  wait_for_sleeps(2);
  EXPECT_EQ(sleeps.load(), 2);  // one timer, back asleep for the next window
  windows->send(1);             // an empty window
  // The third sleep begins once both windows have been dealt with, so the list read next is
  // complete.
  wait_for_sleeps(3);
  EXPECT_EQ(sleeps.load(), 3);
  auto sent = events.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].properties.at("ok"), "2");
  // The timer still exists on the runtime, so `asked` is read under its mutex.
  std::lock_guard lock(asked_mutex);
  EXPECT_EQ(asked.front(), ROLLUP_WINDOW);
}

TEST(VersionTriple, ReadsTheNumbersBeforeAnyPreReleaseOrBuildPart) {
  using T = VersionTriple;
  // Absent parts count as 0 and parts after the third are ignored. Each number must fit 32
  // unsigned bits: 4294967295 is read, 4294967296 refuses the whole text. "-1" fails because
  // nothing stands before the dash.
  const std::pair<std::string, std::optional<T>> cases[] = {
      {"1.11.2", T{1, 11, 2}}, {"2", T{2, 0, 0}},           {"1.4", T{1, 4, 0}},
      {"1.2.3.4", T{1, 2, 3}}, {"1.2.3-beta.1", T{1, 2, 3}}, {"1.2.3+build7", T{1, 2, 3}},
      {"007.0.1", T{7, 0, 1}}, {"4294967295.0.0", T{4294967295u, 0, 0}},
      {"", std::nullopt},      {"1.", std::nullopt},          {"1..2", std::nullopt},
      {"v1.2.3", std::nullopt}, {" 1.2.3", std::nullopt},     {"1.2.x", std::nullopt},
      {"4294967296.0.0", std::nullopt}, {"-1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(version_triple(text), expected) << text;
}

TEST(GatewayAnalytics, IncompatibleClientsAreReportedOncePerVersionAndForAtMost32) {
  SentEvents events;
  set_server_version("0.1.0");
  shell::Runtime runtime(2);
  IncompatibleClients seen;
  on_runtime(runtime, [&] {
    // Against 2.4.1, "2.3.9" is older and "2.5.0" newer. "2.4.1-rc1" reads as the same three
    // numbers, so it is neither, and "dev" has no numbers; both become "unrecognized". The second
    // "2.3.9" sends nothing.
    for (const char* v : {"2.3.9", "2.5.0", "2.4.1-rc1", "dev", "2.3.9"}) seen.note(v, "2.4.1");
  });
  auto sent = events.sent();
  ASSERT_EQ(sent.size(), 4u);
  const char* directions[] = {"client_older", "client_newer", "unrecognized", "unrecognized"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[i].name, "automation_client_incompatible");
    EXPECT_EQ(sent[i].properties, (Properties{{"direction", directions[i]}, {"server_version", "0.1.0"}}));
  }
  on_runtime(runtime, [&] {
    // The forty versions all differ, so it is the cap and not the duplicate check that stops them.
    for (int i = 0; i < 40; ++i) seen.note("9." + std::to_string(i), "2.4.1");
  });
  EXPECT_EQ(events.sent().size(), 32u);  // 4 seen before, 28 more, then none
}

}  // namespace
}  // namespace corvane::gateway::analytics
