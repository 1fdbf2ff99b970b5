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
  EXPECT_EQ(sender.depth(), 0u);
}

TEST(ChannelEnds, ReceiversWaitOnThreadsAndOnTheRuntime) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_FALSE(receiver.blocking_receive(1ms));
  std::thread producer([s = sender] { s.send(7); });
  EXPECT_EQ(receiver.blocking_receive(), 7);
  producer.join();

  Runtime rt(1, 1);
  std::promise<std::optional<int>> got;
  rt.spawn_task([&]() -> Task<void> { got.set_value(co_await receiver.receive()); });
  sender.send(9);
  EXPECT_EQ(got.get_future().get(), 9);
  rt.shutdown();
}

TEST(ChannelEnds, ABoundedChannelRefusesWithoutWaitingWhileFull) {
  auto [sender, receiver] = make_channel<int>(2);
  EXPECT_EQ(sender.try_send(1), SendResult::Sent);
  EXPECT_TRUE(sender.send(2));
  EXPECT_EQ(sender.try_send(3), SendResult::Full);
  EXPECT_FALSE(sender.send(3));
  EXPECT_EQ(receiver.try_receive(), 1);
  EXPECT_EQ(sender.try_send(4), SendResult::Sent);
  EXPECT_EQ(receiver.try_receive(), 2);
  EXPECT_EQ(receiver.try_receive(), 4);
  Receiver<int> gone = std::move(receiver);
  gone = Receiver<int>();
  EXPECT_EQ(sender.try_send(5), SendResult::Closed);
  EXPECT_EQ(Sender<int>().try_send(6), SendResult::Closed);
}

}  // namespace
}  // namespace corvane::shell
