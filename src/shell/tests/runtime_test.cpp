#include "shell/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/state.h"
#include "util/testing/forked_child.h"

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine on the runtime and waits for its value.
template <class T>
T run(Runtime& rt, std::function<Task<T>()> make) {
  std::promise<T> done;
  auto future = done.get_future();
  rt.spawn_task([&]() -> Task<void> { done.set_value(co_await make()); });
  return future.get();
}

TEST(Runtime, BlockingWorkReturnsItsValueAndRethrowsIntoTheTask) {
  Runtime rt(2, 2);
  EXPECT_EQ(run<int>(rt, [&]() -> Task<int> { co_return co_await rt.spawn_blocking([] { return 41 + 1; }); }), 42);
  auto caught = run<std::string>(rt, [&]() -> Task<std::string> {
    try {
      co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "no exception";
  });
  EXPECT_EQ(caught, "disk gone");
  // A task that throws is logged and the runtime keeps serving.
  rt.spawn([] { throw std::runtime_error("ignored"); });
  EXPECT_EQ(run<int>(rt, []() -> Task<int> { co_return 1; }), 1);
}

TEST(Runtime, AsyncMutexExcludesAcrossSuspensions) {
  Runtime rt(4, 1);
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  constexpr int kTasks = 20;
  std::promise<void> all_done;
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn_task([&]() -> Task<void> {
      auto guard = co_await mutex.lock();
      if (inside.fetch_add(1) != 0) ++overlaps;
      co_await sleep_for(1ms);
      inside.fetch_sub(1);
      guard.release();
      if (++finished == kTasks) all_done.set_value();
    });
  }
  all_done.get_future().get();
  EXPECT_EQ(overlaps, 0);
  EXPECT_TRUE(mutex.try_lock().has_value());
  auto held = mutex.blocking_lock();
  EXPECT_FALSE(mutex.try_lock().has_value());
}

TEST(Runtime, RwLockSharesReadersAndExcludesTheWriter) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  Runtime rt(2, 1);
  std::promise<void> wrote;
  rt.spawn_task([&]() -> Task<void> {
    auto w = co_await lock.write();  // waits for both readers
    w.release();
    wrote.set_value();
  });
  auto future = wrote.get_future();
  r1.reset();
  EXPECT_EQ(future.wait_for(20ms), std::future_status::timeout);
  r2.reset();
  future.get();
  EXPECT_TRUE(lock.try_write());
}

TEST(Runtime, ChannelDeliversInOrderAndEndsWhenClosed) {
  Runtime rt(2, 1);
  Channel<int> channel;
  auto received = std::async(std::launch::async, [&] {
    return run<std::vector<int>>(rt, [&]() -> Task<std::vector<int>> {
      std::vector<int> got;
      while (auto v = co_await channel.receive()) got.push_back(*v);
      co_return got;
    });
  });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(channel.send(i));
  channel.close();
  EXPECT_FALSE(channel.send(9));
  EXPECT_EQ(received.get(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Runtime, ABoundedChannelKeepsOrderAcrossItsRingAndAnUnboundedOneGrows) {
  Channel<std::string> bounded(3);
  std::vector<std::string> got;
  for (int round = 0; round < 4; ++round) {  // the head walks round the three slots
    EXPECT_EQ(bounded.try_send("a" + std::to_string(round)), SendResult::Sent);
    EXPECT_EQ(bounded.try_send("b" + std::to_string(round)), SendResult::Sent);
    got.push_back(*bounded.try_receive());
    got.push_back(*bounded.try_receive());
  }
  for (const char* v : {"c", "d", "e"}) EXPECT_EQ(bounded.try_send(v), SendResult::Sent);
  EXPECT_EQ(bounded.try_send("x"), SendResult::Full);
  while (auto v = bounded.try_receive()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2", "a3", "b3", "c", "d", "e"}));

  Channel<int> unbounded;
  for (int i = 0; i < 3; ++i) unbounded.send(i);
  EXPECT_EQ(*unbounded.try_receive(), 0);  // the head is off the buffer's start when it grows
  for (int i = 3; i < 100; ++i) unbounded.send(i);
  std::vector<int> ints;
  while (auto v = unbounded.try_receive()) ints.push_back(*v);
  ASSERT_EQ(ints.size(), 99u);
  for (int i = 0; i < 99; ++i) EXPECT_EQ(ints[i], i + 1);
}

TEST(Runtime, EveryBlockedReceiverIsWokenWhileValuesWaitForIt) {
  Channel<int> channel(16);
  constexpr int kReceivers = 4;
  std::atomic<int> waiting{0};
  std::vector<std::future<std::optional<int>>> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.push_back(std::async(std::launch::async, [&] {
      ++waiting;
      return channel.blocking_receive(120s);
    }));
  }
  while (waiting.load() < kReceivers) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // let them block; a receiver that has not blocked yet takes a value at once
  for (int i = 0; i < kReceivers; ++i) EXPECT_TRUE(channel.send(i));
  int sum = 0;
  for (auto& r : receivers) {
    // Far within its own wait: a receiver not woken would sleep on until that wait ran out.
    ASSERT_EQ(r.wait_for(20s), std::future_status::ready) << "a receiver slept through a value meant for it";
    auto v = r.get();
    ASSERT_TRUE(v);
    sum += *v;
  }
  EXPECT_EQ(sum, 0 + 1 + 2 + 3);
}

// Two tasks wait on channels when their runtime goes (a job waiting for its pipeline at the program's end); then
// one channel is rung and the other destroyed with its waiter. Neither may reach the loop that is gone: the first
// would resume the task there, the second would unwind it there.
void wake_and_drop_after_the_runtime_went() {
  auto rung = std::make_shared<Channel<char>>(1);
  auto dropped = std::make_shared<Channel<char>>(1);
  std::atomic<int> waiting{0};
  std::atomic<bool> resumed{false};
  {
    Runtime rt(2, 1);
    for (Channel<char>* bell : {rung.get(), dropped.get()}) {
      rt.spawn_task([bell, &waiting, &resumed]() -> Task<void> {
        ++waiting;
        co_await bell->receive();
        resumed = true;
      });
    }
    while (waiting < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // both parked on their channels
  }
  // What the runtime freed is taken again, so a wake that went there would find other bytes.
  std::vector<std::string> churn;
  for (int i = 0; i < 20000; ++i) churn.emplace_back(16 + i % 2048, '\xff');
  rung->try_send(1);
  dropped.reset();
  std::this_thread::sleep_for(50ms);
  std::exit(resumed ? 1 : 0);
}

TEST(RuntimeDeathTest, AWakeAfterTheRuntimeWentIsDroppedNeverRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(wake_and_drop_after_the_runtime_went(), ::testing::ExitedWithCode(0), "");
}

// A task holding a lock across a long wait when the runtime ends (a recording's save, its final checkpoint still
// writing at a force quit), with a second task queued for the same lock. Ending the runtime must leave both as
// they are: unwinding the first would release its guard, handing the lock to the second and touching the lock's
// owner, which may already be gone with the runtime's own owner.
enum class LockOwner { OutlivesTheRuntime, GoesFirst };

// The child's whole life; its exit code says what it saw (1: the holder was unwound, 2: the waiter resumed).
[[noreturn]] void end_the_runtime_while_a_task_holds_a_lock(LockOwner order) {
  struct Owner {
    AsyncMutex mutex;
  };
  struct Unwound {
    std::atomic<bool>* seen;
    ~Unwound() { seen->store(true); }
  };
  auto owner = std::make_unique<Owner>();
  auto runtime = std::make_unique<Runtime>(2, 1);
  static std::atomic<bool> unwound{false};
  static std::atomic<bool> resumed{false};
  std::atomic<int> parked{0};
  Owner* raw = owner.get();
  runtime->spawn_task([raw, &parked]() -> Task<void> {
    auto guard = co_await raw->mutex.lock();
    Unwound mark{&unwound};
    ++parked;
    co_await sleep_for(1h);
  });
  while (parked.load() < 1) std::this_thread::sleep_for(1ms);
  runtime->spawn_task([raw, &parked]() -> Task<void> {
    ++parked;
    auto guard = co_await raw->mutex.lock();
    resumed = true;
  });
  while (parked.load() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // the second task queued on the lock
  if (order == LockOwner::GoesFirst) owner.reset();  // the waiter's wait is dropped with it, while the loop runs
  try {
    runtime.reset();
    owner.reset();
  } catch (...) {
    std::_Exit(3);
  }
  // What the runtime freed is taken again, so that anything still pointing there finds other bytes.
  std::vector<std::string> churn;
  for (int i = 0; i < 20000; ++i) churn.emplace_back(16 + i % 2048, '\xff');
  std::this_thread::sleep_for(50ms);
  std::_Exit((unwound ? 1 : 0) | (resumed ? 2 : 0));
}

TEST(Runtime, ItsEndNeitherUnwindsNorResumesATaskThatHoldsALockAcrossAWait) {
  for (LockOwner order : {LockOwner::OutlivesTheRuntime, LockOwner::GoesFirst}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) end_the_runtime_while_a_task_holds_a_lock(order);
    EXPECT_EQ(util::testing::end_of(child, 10s), 0)
        << (order == LockOwner::GoesFirst ? "the lock's owner gone first" : "the lock's owner outliving the runtime");
  }
}

TEST(StateRegistry, FirstRegistrationWinsAndLookUpIsByType) {
  struct A {
    int v;
  };
  struct B {};
  StateRegistry registry;
  EXPECT_TRUE(registry.manage(std::make_shared<A>(A{1})));
  EXPECT_FALSE(registry.manage(std::make_shared<A>(A{2})));
  EXPECT_EQ(registry.try_get<A>()->v, 1);
  EXPECT_EQ(registry.try_get<B>(), nullptr);
  auto missing = registry.get<B>("detector", "start_system_audio_monitoring");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "state not managed for field `detector` on command `start_system_audio_monitoring`. You "
                             "must call `.manage()` before using this command");
}

}  // namespace
}  // namespace corvane::shell
