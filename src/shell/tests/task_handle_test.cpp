#include "shell/task_handle.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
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
  EXPECT_EQ(failed.failure, "\"boom\"");
  EXPECT_FALSE(waiting.finished());
  waiting.cancel();
  receiving.cancel();
  EXPECT_TRUE(waiting.blocking_join().cancelled());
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
  auto gate = release.get_future().share();
  std::atomic<int> received = 0;
  auto handle = spawn_joinable(rt, [&](CancelToken token) -> Task<void> {
    for (;;) {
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
    auto early = co_await slow.join_for(2ms);
    CancelToken mine;
    mine.cancel();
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

}  // namespace
}  // namespace corvane::shell

namespace corvane::shell {
namespace {

TEST(LockUnless, ACancelledWaiterLeavesTheLineAndTheOthersKeepTheirOrder) {
  Runtime rt(3, 1);
  AsyncMutex mutex;
  auto held = mutex.blocking_lock();
  std::mutex order_mutex;
  std::vector<int> order;
  std::array<CancelToken, 3> tokens;
  std::array<std::promise<bool>, 3> got;
  std::atomic<int> queued{0};
  for (int i = 0; i < 3; ++i) {
    rt.spawn_task([&, i]() -> Task<void> {
      ++queued;
      auto guard = co_await lock_unless(mutex, tokens[i]);
      if (guard) {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      got[i].set_value(guard.has_value());
    });
    while (queued.load() <= i) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // in line before the next one
  }
  tokens[1].cancel();
  EXPECT_FALSE(got[1].get_future().get());
  held.release();
  EXPECT_TRUE(got[0].get_future().get());
  EXPECT_TRUE(got[2].get_future().get());
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  // Already cancelled: none at once, and the lock stays free.
  CancelToken done;
  done.cancel();
  std::promise<bool> late;
  rt.spawn_task([&]() -> Task<void> {
    auto guard = co_await lock_unless(mutex, done);
    late.set_value(guard.has_value());
  });
  EXPECT_FALSE(late.get_future().get());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace corvane::shell
