/*
 * Exercises tasks that can be joined and cancelled: how they end, how a cancel reaches them, and
 * what the runtime's end leaves of them. spawn_joinable hands a task a CancelToken, and cancelling
 * the handle shows at the awaits that were given this token. The later tests use tokens without a
 * handle, as parent and child and as a way out of waiting for a lock. Gates, counters and joins
 * bring tasks to a known point before the next step, and where only a sleep does so its place in
 * the order matters.
 */
#include "shell/task_handle.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

TEST(TaskHandle, JoinTellsANormalEndFromAnEscapedExceptionAndFromCancellation) {
  Runtime rt(2, 1);
  auto normal = spawn_joinable(rt, [](CancelToken token) -> Task<void> { co_await sleep_for(token, 1ms); });
  auto failing = spawn_joinable(rt, [](CancelToken token) -> Task<void> {
    co_await sleep_for(token, 1ms);
    throw std::runtime_error("boom");
  });
  Channel<int> never;  // nothing is sent: the task waits until cancelled
  std::atomic<bool> unwound = false;
  auto waiting = spawn_joinable(rt, [&](CancelToken token) -> Task<void> {
    // Its destructor runs when the task's frame is unwound, which shows that a cancel destroys the
    // task's locals and does not just abandon them.
    struct Flag {
      std::atomic<bool>& set;
      ~Flag() { set = true; }
    } flag{unwound};
    co_await sleep_for(token, 1h);
  });
  auto receiving = spawn_joinable(rt, [&](CancelToken token) -> Task<void> { co_await receive(never, token); });

  EXPECT_TRUE(normal.blocking_join().completed());
  auto failed = failing.blocking_join();
  ASSERT_TRUE(failed.panicked());
  // The quotes belong to the failure text; the exception itself says only boom.
  EXPECT_EQ(failed.failure, "\"boom\"");
  EXPECT_FALSE(waiting.finished());
  waiting.cancel();
  receiving.cancel();
  EXPECT_TRUE(waiting.blocking_join().cancelled());
  // Read after the join, so the task has ended and its locals are gone.
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(receiving.blocking_join().cancelled());
  // Joining again, cancelling after the end and an empty handle all answer at once.
  waiting.cancel();
  EXPECT_TRUE(waiting.blocking_join().cancelled());
  EXPECT_TRUE(TaskHandle{}.blocking_join().completed());
}

TEST(TaskHandle, CancelReachesTheNextAwaitAfterAnAwaitWithoutTheToken) {
  Runtime rt(2, 1);
  Channel<int> values;
  std::promise<void> release;
  // Shared, because each blocking call takes its own copy. Once released the gate stays open, so a
  // second pass would not be held up by it.
  auto gate = release.get_future().share();
  std::atomic<int> received = 0;
  auto handle = spawn_joinable(rt, [&](CancelToken token) -> Task<void> {
    for (;;) {
      // The cancel takes effect here on the second pass, although a value is already queued.
      auto value = co_await receive(values, token);
      if (!value) co_return;
      ++received;
      // Work that does not watch the token, like an engine call.
      auto wait = [gate] { gate.wait(); };
      co_await rt.spawn_blocking(wait);
    }
  });
  values.send(1);
  values.send(2);
  while (received.load() < 1) std::this_thread::yield();
  // Cancel comes before the release. The other way round, the task could take the second value
  // before the cancel arrived.
  handle.cancel();
  release.set_value();
  EXPECT_TRUE(handle.blocking_join().cancelled());
  EXPECT_EQ(received.load(), 1);
  EXPECT_EQ(values.depth(), 1u);  // the queued value stays
}

TEST(TaskHandle, JoinForAnswersNoneWhenTheLimitPassesFirst) {
  Runtime rt(2, 1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto slow = spawn_joinable(rt, [&](CancelToken token) -> Task<void> {
    while (gate.wait_for(0s) != std::future_status::ready) co_await sleep_for(token, 1ms);
  });
  std::promise<std::array<bool, 3>> answers;
  rt.spawn_task([&]() -> Task<void> {
    // The task cannot end before the release below, so this limit runs out however slow the
    // machine is.
    auto early = co_await slow.join_for(2ms);
    CancelToken mine;
    mine.cancel();
    // The token gives up this wait, not the task: the later join still finds it completed.
    auto interrupted = co_await slow.join_unless(mine);
    release.set_value();
    auto late = co_await slow.join_for(1h);
    answers.set_value({early.has_value(), interrupted.has_value(), late.has_value() && late->completed()});
  });
  auto [early, interrupted, late] = answers.get_future().get();
  EXPECT_FALSE(early);
  EXPECT_FALSE(interrupted);
  EXPECT_TRUE(late);
}

// The runtime torn down under tasks asleep on tokens, some of them their own, some held outside, some cancelled
// just before: a task still waiting when the runtime stops is neither unwound by its end (the loop that holds it
// is kept) nor touched after it, by a token cancelled later included. Many rounds, for the sanitizers to see the
// interleavings.
TEST(TaskHandle, TeardownUnderPendingAndJustCancelledSleepsNeitherUnwindsNorTouchesATask) {
  // Tasks kept after a runtime's end keep their Live, so the count may grow from round to round.
  // Each round therefore compares with its own at_stop and not with zero.
  std::atomic<int> live = 0;
  struct Live {
    std::atomic<int>& count;
    explicit Live(std::atomic<int>& c) : count(c) { ++count; }
    ~Live() { --count; }
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<CancelToken> outside(3);  // outlive the runtime
    std::atomic<int> started = 0;
    int at_stop = 0;
    {
      Runtime rt(2, 1);
      std::vector<CancelToken> to_cancel;
      auto sleeper = [&live, &started](CancelToken token) {
        return [token, &live, &started]() -> Task<void> {
          Live alive(live);
          ++started;
          try {
            // A cancelled sleeper ends in the ordinary way and lowers the count before the stop,
            // or stays as it is if the stop comes first.
            co_await sleep_for(token, 1h);
          } catch (const TaskCancelled&) {
          }
        };
      };
      for (int i = 0; i < 6; ++i) {
        CancelToken own;
        // Sleepers 0, 2 and 4 are cancelled through these copies, which share their state with the
        // token the task holds. With outside[0] that makes four of the nine.
        if (i % 2 == 0) to_cancel.push_back(own);
        rt.spawn_task(sleeper(own));
      }
      for (const auto& token : outside) rt.spawn_task(sleeper(token));
      to_cancel.push_back(outside[0]);
      while (started.load() < 9) std::this_thread::yield();
      // The counter rises before the sleep, so without this pause a cancel may also reach a task
      // that is not asleep yet.
      if (round % 3 == 0) std::this_thread::sleep_for(100us);  // now and then every sleep has begun
      for (const auto& token : to_cancel) token.cancel();
      rt.shutdown();
      // Taken after the shutdown but before rt is destroyed, so the check below covers the
      // destructor too.
      at_stop = live.load();
    }
    ASSERT_EQ(live.load(), at_stop) << "the runtime's end unwound a task, round " << round;
    // Two of these tokens are cancelled for the first time here, with their sleepers' runtime
    // already gone.
    for (const auto& token : outside) token.cancel();
    outside.clear();
    ASSERT_EQ(live.load(), at_stop) << "a cancel after the runtime's end reached a task, round " << round;
  }
}

TEST(CancelToken, AChildFollowsItsParentButNotTheOtherWay) {
  CancelToken root;
  CancelToken child = root.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = root.child();
  sibling.cancel();
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(child.cancelled());
  // A plain int will do: the callback has run on this thread by the time root.cancel() returns.
  int woken = 0;
  auto registration = grandchild.on_cancel([&woken] { ++woken; });
  {
    CancelToken dropped = root.child();  // a dropped child leaves its parent as it was
  }
  root.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_EQ(woken, 1);
  // A child made after the cancel starts out cancelled.
  EXPECT_TRUE(root.child().cancelled());
}

TEST(CancelToken, ChildrenMadeAndDroppedWhileTheParentIsCancelledElsewhere) {
  for (int round = 0; round < 50; ++round) {
    CancelToken root;
    std::atomic<bool> go = false;
    std::thread churn([&] {
      // Spinning on the flag lets both threads start close together, so the cancel can fall among
      // the children being made and dropped.
      while (!go) {}
      for (int i = 0; i < 200; ++i) (void)root.child();
    });
    go = true;
    root.cancel();
    churn.join();
    EXPECT_TRUE(root.child().cancelled());
  }
}

TEST(LockUnless, WaitersGetTheLockInArrivalOrderAndACancelledOneStepsAside) {
  Runtime rt(2, 1);
  AsyncMutex mutex;
  // Held from the start, so that the waiters have to queue.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::mutex order_mutex;
  std::vector<int> order;
  CancelToken second_token;
  auto waiter = [&](int n, CancelToken token) {
    // The handle's own token is left unnamed and unused. The cancel goes to lock_unless through
    // the captured one, so the task runs on without a guard and notes -n.
    return spawn_joinable(rt, [&, n, token](CancelToken) -> Task<void> {
      auto guard = co_await lock_unless(mutex, token);
      // A waiter without a guard does not hold the async mutex, so the list needs a lock of its
      // own.
      std::lock_guard lock(order_mutex);
      order.push_back(guard ? n : -n);
    });
  };
  auto first = waiter(1, CancelToken());
  // The pauses let each waiter queue before the next is started, which fixes the arrival order.
  std::this_thread::sleep_for(5ms);
  auto second = waiter(2, second_token);
  std::this_thread::sleep_for(5ms);
  auto third = waiter(3, CancelToken());
  std::this_thread::sleep_for(5ms);
  second_token.cancel();
  // Joined before the lock is released, so -2 is in the list ahead of 1 and 3.
  second.blocking_join();
  held->release();
  first.blocking_join();
  third.blocking_join();
  EXPECT_EQ(order, (std::vector<int>{-2, 1, 3}));
  EXPECT_TRUE(mutex.try_lock());  // the lock passed through the cancelled waiter and came free
  CancelToken cancelled;
  cancelled.cancel();
  // The lock is free by now, so the cancelled token alone is the reason for getting no guard.
  auto refused = spawn_joinable(rt, [&](CancelToken) -> Task<void> {
    auto guard = co_await lock_unless(mutex, cancelled);
    EXPECT_FALSE(guard);
  });
  EXPECT_TRUE(refused.blocking_join().completed());
}

}  // namespace
}  // namespace corvane::shell
