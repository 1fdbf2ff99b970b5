/*
 * Exercises the two ends of a channel: how values queue, how dropping one end shows at the other,
 * and how a bounded channel refuses. Copies of a sender feed the same queue, and values already
 * queued stay readable after the last sender goes.
 */
#include "shell/channel_ends.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

TEST(ChannelEnds, TheLastSenderClosesTheChannelAfterItsValues) {
  auto [sender, receiver] = make_channel<int>();
  {
    Sender<int> copy = sender;
    EXPECT_TRUE(copy.send(1));
  }
  EXPECT_FALSE(receiver.closed());  // one sender left
  EXPECT_TRUE(sender.send(2));
  EXPECT_EQ(sender.depth(), 2u);
  sender.reset();
  EXPECT_EQ(receiver.blocking_receive(), 1);
  EXPECT_EQ(receiver.blocking_receive(), 2);
  EXPECT_FALSE(receiver.blocking_receive());
}

TEST(ChannelEnds, ADroppedReceiverMakesSendsFail) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_TRUE(sender.send(1));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(2));
  // The value sent before the receiver went is discarded too, so the depth falls from 1 to 0.
  EXPECT_EQ(sender.depth(), 0u);
}

TEST(ChannelEnds, ABoundedChannelRefusesWhatDoesNotFitWithoutWaiting) {
  auto [sender, receiver] = make_channel<int>(2);
  EXPECT_EQ(sender.try_send(1), TrySend::Sent);
  EXPECT_EQ(sender.try_send(2), TrySend::Sent);
  EXPECT_EQ(sender.try_send(3), TrySend::Full);  // dropped
  // A full channel makes send fail as well, so the values received below are 1, 2 and 5.
  EXPECT_FALSE(sender.send(4));
  EXPECT_EQ(receiver.try_receive(), 1);
  EXPECT_EQ(sender.try_send(5), TrySend::Sent);  // room again
  EXPECT_EQ(receiver.try_receive(), 2);
  EXPECT_EQ(receiver.try_receive(), 5);
  { auto gone = std::move(receiver); }
  EXPECT_EQ(sender.try_send(6), TrySend::Closed);
  EXPECT_EQ(Sender<int>().try_send(7), TrySend::Closed);
}

TEST(ChannelEnds, ReceiversWaitOnThreadsAndOnTheRuntime) {
  auto [sender, receiver] = make_channel<int>();
  // A sender is still alive, so this empty answer comes from the timeout and not from closing.
  EXPECT_FALSE(receiver.blocking_receive(1ms));
  std::thread producer([s = sender] { s.send(7); });
  EXPECT_EQ(receiver.blocking_receive(), 7);
  producer.join();

  Runtime rt(1, 1);
  std::promise<std::optional<int>> got;
  // The task borrows got and receiver, so the value is awaited before shutdown.
  rt.spawn_task([&]() -> Task<void> { got.set_value(co_await receiver.receive()); });
  sender.send(9);
  EXPECT_EQ(got.get_future().get(), 9);
  rt.shutdown();
}

}  // namespace
}  // namespace corvane::shell
