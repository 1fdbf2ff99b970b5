/*
 * Checks threads that are waited for up to a limit and then left running. Promises hold the
 * workers back or signal their end, so the order of events does not rest on timing; the 20 s waits
 * are upper bounds that a normal run does not come near.
 */
#include "util/let_go.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace corvane::util {
namespace {

using namespace std::chrono_literals;

TEST(LetGo, AThreadWithinItsLimitIsJoinedAndOnePastItRunsOnToItsEnd) {
  // What the threads touch is held through shared_ptr and captured by value, since a thread let go
  // of can outlive the function that started it.
  auto ran = std::make_shared<std::atomic<int>>(0);
  EXPECT_TRUE(run_bounded("quick", [ran] { ++*ran; }, 10s));
  EXPECT_EQ(ran->load(), 1);

  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto ended = std::make_shared<std::promise<void>>();
  auto end = ended->get_future();
  EXPECT_FALSE(run_bounded("stuck", [released, ended] {
    released.wait();
    ended->set_value();
  }, 20ms));
  // Released after run_bounded has returned, so the worker cannot have finished within the 20 ms.
  release->set_value();
  EXPECT_EQ(end.wait_for(20s), std::future_status::ready) << "a thread let go of still runs to its end";
}

TEST(LetGo, ABoundedThreadIsTakenByItsFirstJoinAndSaysWhenItsWorkReturned) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto started = BoundedThread::start("worker", [released] { released.wait(); });
  ASSERT_TRUE(started) << started.error();
  BoundedThread thread = std::move(*started);
  EXPECT_TRUE(thread.running());
  EXPECT_FALSE(thread.finished());
  release->set_value();
  EXPECT_TRUE(thread.join_within(20s));
  EXPECT_FALSE(thread.running());
  EXPECT_TRUE(thread.finished());
  EXPECT_TRUE(thread.join_within(0ms));  // nothing left to take

  // An exception is the work's end too: logged, and the join does not wait out its limit.
  auto throwing = BoundedThread::start("throws", [] { throw std::runtime_error("broken"); });
  ASSERT_TRUE(throwing);
  EXPECT_TRUE(throwing->join_within(20s));
  // A handle without a thread has nothing to wait for and reports success.
  EXPECT_TRUE(BoundedThread().join_within(0ms));
}

TEST(LetGo, AThreadNobodyWaitsForRuns) {
  auto ran = std::make_shared<std::promise<void>>();
  auto seen = ran->get_future();
  ASSERT_TRUE(let_go("reaper", [ran] { ran->set_value(); }));
  EXPECT_EQ(seen.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace corvane::util
