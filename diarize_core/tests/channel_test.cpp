/*
 * Checks, with real threads, that a channel keeps its order, closes when its last sender goes and
 * refuses sends once its last receiver has gone, and that a worker group turns an exception into
 * an error result.
 */
#include "diarize_core/channel.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "diarize_core/worker_group.h"

namespace corvane::diarize_core {
namespace {

TEST(Channel, DeliversInOrderAndClosesWithTheLastSender) {
  auto [tx, rx] = make_channel<int>(0);
  Sender<int> second = tx;
  // Capacity 0 must not block: all five sends finish on this thread before the first recv.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((i % 2 ? second : tx).send(i));
  tx.release();
  second.release();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, ABlockedSendReturnsWhenTheLastReceiverGoes) {
  auto [tx, rx] = make_channel<int>(2);
  Receiver<int> other = rx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  auto blocked = std::async(std::launch::async, [&tx] { return tx.send(3); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  rx.release();
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // one receiver is left
  EXPECT_EQ(other.recv(), 1);  // room for the third
  EXPECT_TRUE(blocked.get());
  // The queue holds 2 and 3 and is full again, so send(4) waits until the release makes it return
  // false; send(5) then fails as well.
  auto blocked_again = std::async(std::launch::async, [&tx] { return tx.send(4) || tx.send(5); });
  other.release();
  EXPECT_FALSE(blocked_again.get());
  EXPECT_FALSE(tx.send(6));
}

TEST(WorkerGroup, AnExceptionEndsTheWorkerWithAnError) {
  WorkerGroup group;
  ASSERT_TRUE(group.start("diar-test-ok", [] { return DiarizeResult<void>{}; }));
  ASSERT_TRUE(group.start("diar-test-throw", []() -> DiarizeResult<void> { throw std::runtime_error("boom"); }));
  // join gives the results in the order of the start calls.
  auto results = group.join();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().message(), "diarization worker failed: boom");
}

}  // namespace
}  // namespace corvane::diarize_core
