/*
 * Runs open_bounded with work that hangs, succeeds, fails or throws, and checks both the outcome
 * and the state of the caller's slot flag. start_open spawns the call on a shell::Runtime and
 * hands back a future, so the test thread can wait for an outcome while a stuck open is still
 * running elsewhere. CountedStream shares an atomic counter with the test, which makes a teardown
 * on another thread visible.
 */
#include "audio/capture/stream_open.h"

#include <gtest/gtest.h>

#include <future>

namespace corvane::audio::capture {
namespace {

// A stream stand-in whose teardown is counted.
struct CountedStream {
  explicit CountedStream(std::shared_ptr<std::atomic<int>> torn) : torn_down(std::move(torn)) {}
  // Moving empties the source's pointer, so a moved-from stream counts nothing when destroyed.
  // However often a result is moved on its way out, one stream adds exactly one to the counter.
  CountedStream(CountedStream&& other) noexcept : torn_down(std::move(other.torn_down)) {}
  ~CountedStream() {
    if (torn_down) ++*torn_down;
  }
  std::shared_ptr<std::atomic<int>> torn_down;
};

using OpenResult = std::expected<CountedStream, StreamOpenError>;

// Runs one bounded open on the runtime and answers a future of its outcome.
std::future<OpenResult> start_open(shell::Runtime& runtime, std::atomic<bool>& slot, std::chrono::milliseconds limit,
                                   std::function<util::Result<CountedStream>()> work) {
  auto promise = std::make_shared<std::promise<OpenResult>>();
  auto future = promise->get_future();
  // The slot is captured by reference, so the caller's flag has to outlive the task and also any
  // open that runs on past its limit.
  runtime.spawn_task([promise, &slot, limit, work = std::move(work)]() mutable -> shell::Task<void> {
    auto owned = std::move(work);
    OpenResult result = co_await open_bounded<CountedStream>(slot, limit, std::move(owned));
    promise->set_value(std::move(result));
  });
  return future;
}

TEST(BoundedStreamOpen, AHungOpenTimesOutHoldsItsSlotAndIsTornDownWhenItFinishesLate) {
  shell::Runtime runtime(2, 2);
  std::atomic<bool> slot{false};
  std::atomic<bool> other_slot{false};
  auto torn = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release;
  // The future is shared because std::function needs a copyable callable, and a lambda holding a
  // plain std::future could only be moved.
  auto released = release.get_future().share();
  auto hung = start_open(runtime, slot, std::chrono::milliseconds(50), [released, torn]() -> util::Result<CountedStream> {
    released.wait();
    return CountedStream(torn);
  });
  auto first = hung.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, StreamOpenError::Kind::TimedOut);
  // The timeout ends only the caller's wait. The slot stays taken for as long as the work itself
  // is stuck.
  EXPECT_TRUE(slot.load());

  // While the first still hangs: the same kind is refused at once, the other kind runs.
  bool ran = false;
  auto busy = start_open(runtime, slot, std::chrono::milliseconds(50), [&ran]() -> util::Result<CountedStream> {
    ran = true;
    return util::fail("never");
  }).get();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, StreamOpenError::Kind::Busy);
  EXPECT_FALSE(ran);
  // This stream stays alive in other until the test ends, so the counter is still 0 when the hung
  // open is released.
  auto other = start_open(runtime, other_slot, std::chrono::seconds(5), [torn]() -> util::Result<CountedStream> {
    return CountedStream(torn);
  }).get();
  ASSERT_TRUE(other);

  // The late result is dropped on the open thread: its teardown runs and the slot is free again.
  release.set_value();
  // Teardown and slot release happen on another thread, so poll for both: 500 rounds of 2 ms,
  // roughly a second at least, before the checks below decide.
  for (int i = 0; i < 500 && (torn->load() < 1 || slot.load()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(torn->load(), 1);
  EXPECT_FALSE(slot.load());
  auto again = start_open(runtime, slot, std::chrono::seconds(5), [torn]() -> util::Result<CountedStream> {
    return CountedStream(torn);
  }).get();
  EXPECT_TRUE(again);
}

TEST(BoundedStreamOpen, FailuresAndThrowsFreeTheSlotBeforeTheCallerSeesThem) {
  shell::Runtime runtime(2, 2);
  std::atomic<bool> slot{false};
  auto failed = start_open(runtime, slot, std::chrono::seconds(5), []() -> util::Result<CountedStream> {
    return util::fail("Failed to create mic stream: Device not found: dev#00000000");
  }).get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StreamOpenError::Kind::Failed);
  EXPECT_EQ(failed.error().message, "Failed to create mic stream: Device not found: dev#00000000");
  // No polling here, unlike after a timeout: the slot must already be free once get() returns.
  EXPECT_FALSE(slot.load());

  auto thrown = start_open(runtime, slot, std::chrono::seconds(5), []() -> util::Result<CountedStream> {
    throw std::runtime_error("device call blew up");
  }).get();
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, StreamOpenError::Kind::Failed);
  // The exception's own text does not reach the caller; a throw is reported as Failed with this
  // fixed message.
  EXPECT_EQ(thrown.error().message, "the stream open thread ended without a result");
  EXPECT_FALSE(slot.load());
}

}  // namespace
}  // namespace corvane::audio::capture
