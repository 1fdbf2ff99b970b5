/*
 * Checks receive_until on the real system clock: it returns nothing once the deadline passes or
 * the stop flag is set, and the message if one arrives first. The three steps share one receiver,
 * so the event has to be consumed before the stop step.
 */
#include <gtest/gtest.h>

#include "gateway/events/envelope.h"
#include "gateway/events/wait_clock.h"
#include "gateway/tests/gateway_test_support.h"

namespace corvane::gateway::events {
namespace {

using namespace std::chrono_literals;

TEST(WaitClock, TheSystemClocksAlarmEndsAQuietReceiveAndAnEventEndsItSooner) {
  shell::Runtime runtime(2, 1);
  EventBus bus;
  auto receiver = bus.subscribe();
  const auto clock = system_wait_clock();
  auto quiet = testing::run_task(runtime, [&]() -> shell::Task<std::optional<BusMessage>> {
    co_return co_await receive_until(receiver, *clock, clock->now() + 20ms);
  });
  EXPECT_FALSE(quiet);

  // The receiver subscribed earlier, so the event is kept for it although no receive is running
  // yet.
  bus.publish(make_event("job.completed", "j1"));
  auto got = testing::run_task(runtime, [&]() -> shell::Task<std::optional<BusMessage>> {
    co_return co_await receive_until(receiver, *clock, clock->now() + 1h);
  });
  ASSERT_TRUE(got && std::holds_alternative<GatewayEvent>(*got));
  EXPECT_EQ(std::get<GatewayEvent>(*got).resource_id, "j1");

  // The flag is set before the call, so the hour-long deadline plays no part.
  std::atomic<bool> stop{true};
  auto stopped = testing::run_task(runtime, [&]() -> shell::Task<std::optional<BusMessage>> {
    co_return co_await receive_until(receiver, *clock, clock->now() + 1h, &stop);
  });
  EXPECT_FALSE(stopped);
}

}  // namespace
}  // namespace corvane::gateway::events
