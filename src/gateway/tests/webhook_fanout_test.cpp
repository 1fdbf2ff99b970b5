/*
 * Tests the way from the event bus to the webhook subscribers: who may receive an event, how a
 * published one ends as a post and a row, what is lost when a queue or a receiver falls behind,
 * and how rows left pending are closed. run() drives the fan-out on the fixture's runtime, and
 * destroying the bus is what ends it. Losses at the queue and at the bus go to one process-wide
 * counter, so the tests compare it with a value read beforehand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "gateway/events/envelope.h"
#include "gateway/integrations/switches.h"
#include "gateway/tests/webhook_test_support.h"
#include "gateway/webhook_counters.h"
#include "gateway/webhooks/dispatcher.h"
#include "util/testing/http_stub.h"
#include "util/testing/log_capture.h"

namespace corvane::gateway {
namespace {

namespace dispatcher = webhooks::dispatcher;
namespace webhook_store = webhooks::store;
using meeting_scope::MeetingScope;
using std::chrono::milliseconds;

TEST(WebhookFanoutScope, MeetingEventsReachOnlyOwnersWhoSeeTheMeeting) {
  auto row = [](std::string id) {
    webhook_store::WebhookRow r;
    r.id = std::move(id);
    return r;
  };
  // Built anew for each case because the call takes the list as a temporary. The last owner's
  // scope names no meeting at all, which is not the same as every().
  auto candidates = [&] {
    return std::vector<std::pair<webhook_store::WebhookRow, MeetingScope>>{
        {row("m1-owner"), MeetingScope::only({"m1"})},
        {row("m2-owner"), MeetingScope::only({"m2"})},
        {row("every"), MeetingScope::every()},
        {row("unreadable"), MeetingScope::only({})}};
  };
  auto ids = [](const std::vector<webhook_store::WebhookRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  struct Case {
    const char* event;
    std::optional<std::string> resource;
    std::vector<std::string> kept;
  };
  // An event about meeting m1 reaches its owner and the unrestricted one. A recording event
  // without a meeting id cannot be matched to a scope, so only the unrestricted owner gets it. Job
  // and test events are not tied to a meeting and reach everyone, even the owner who sees none.
  const Case cases[] = {
      {"summary.completed", "m1", {"m1-owner", "every"}},
      {"recording.started", std::nullopt, {"every"}},
      {"job.completed", "job-1", {"m1-owner", "m2-owner", "every", "unreadable"}},
      {"webhook.test", std::nullopt, {"m1-owner", "m2-owner", "every", "unreadable"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(dispatcher::subscribers_in_scope(candidates(), events::make_event(c.event, c.resource))), c.kept)
        << c.event;
  }
}

// The three switches are globals that a test turns on, so TearDown turns them off for the next
// one. The runtime stops before the base class tears down, as the fan-out works on pool_.
class WebhookFanoutTest : public testing::WebhookDbTest {
 protected:
  void TearDown() override {
    GATEWAY_ENABLED = false;
    WEBHOOKS_LIVE = false;
    LISTENERS_BOUND = false;
    set_webhook_local_allowlist({});
    runtime_.shutdown();
    WebhookDbTest::TearDown();
  }

  // Runs the fan-out on `receiver`; the future is ready when it ended.
  std::future<void> run(BusReceiver receiver, dispatcher::FanoutOptions options) {
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    // The receiver is moved out of this holder when the task starts, so the task can run only
    // once.
    auto held = std::make_shared<BusReceiver>(std::move(receiver));
    runtime_.spawn_task([this, held, ended, options]() -> shell::Task<void> {
      auto fanout = dispatcher::spawn_webhook_fanout(runtime_, std::move(*held), pool_, options);
      co_await std::move(fanout);
      ended->set_value();
    });
    return future;
  }

  shell::Runtime runtime_{2, 4};
};

TEST_F(WebhookFanoutTest, APublishedEventIsDeliveredToItsSubscribers) {
  GATEWAY_ENABLED = true;
  WEBHOOKS_LIVE = true;
  LISTENERS_BOUND = true;
  // Takes a single value: a second post would throw in the handler.
  std::promise<std::string> posted;
  util::testing::HttpStub stub([&](const util::testing::StubRequest& r) {
    posted.set_value(r.body);
    return util::testing::StubReply{204, ""};
  });
  set_webhook_local_allowlist({"127.0.0.1:" + std::to_string(stub.port())});
  const std::string id = live_subscription(stub.base_url() + "/hook", {"job.completed"});
  // Optional, so that the bus can be destroyed in mid-test while the rest lives on.
  std::optional<EventBus> bus(std::in_place);
  auto ended = run(bus->subscribe(), {});
  // Nobody subscribes to job.failed. It goes first so that a fan-out ignoring the event filter
  // would have something wrong to post.
  bus->publish(events::make_event("job.failed", "job-1"));
  bus->publish(events::make_event("job.completed", "job-1"));
  auto body = posted.get_future();
  ASSERT_EQ(body.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto envelope = util::parse_strict(body.get());
  ASSERT_TRUE(envelope);
  EXPECT_EQ((*envelope)["event"], "job.completed");
  EXPECT_EQ((*envelope)["resource"]["id"], "job-1");
  bus.reset();
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The stub has the body before the delivery has recorded the answer, and the fan-out may end
  // before that too, so the row is polled: 3000 rounds of 10 ms, about 30 seconds at most.
  for (int i = 0; i < 3000 && count("SELECT COUNT(*) FROM webhook_deliveries WHERE status = 'success'") != 1; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries WHERE status = 'success' AND webhook_id = ?", {id}), 1);
}

TEST(WebhookFanoutQueue, AFullQueueDropsAndCountsTheEventsBeyondIt) {
  // The worker has taken the first event and holds it: 1,100 more leave 1,024 waiting and 76 dropped.
  auto [sender, receiver] = shell::make_channel<GatewayEvent>(dispatcher::FANOUT_QUEUE_CAPACITY);
  const auto before = DROPPED_WEBHOOK_EVENTS.load();
  dispatcher::offer(sender, events::make_event("job.completed", "held"));
  ASSERT_TRUE(receiver.try_receive());
  for (int i = 0; i < 1100; ++i) dispatcher::offer(sender, events::make_event("job.completed", "job"));
  EXPECT_EQ(receiver.depth(), dispatcher::FANOUT_QUEUE_CAPACITY);
  // The 76 is 1,100 less a capacity of 1,024. The line above follows the constant but this number
  // does not, so a new capacity needs a new number here.
  EXPECT_EQ(DROPPED_WEBHOOK_EVENTS.load(), before + 76);
  // A worker that is gone: every offer is dropped.
  { auto gone = std::move(receiver); }
  // The block above moved the receiver into a local that ended with it, so the channel has no
  // reader left. One more drop makes 77.
  dispatcher::offer(sender, events::make_event("job.completed", "late"));
  EXPECT_EQ(DROPPED_WEBHOOK_EVENTS.load(), before + 77);
}

TEST_F(WebhookFanoutTest, ALaggingFanOutWarnsAndCountsWhatItMissed) {
  std::optional<EventBus> bus(std::in_place);
  auto receiver = bus->subscribe();
  // All 300 events are published before anything reads them. 44 are reported missed, so the bus
  // kept the latest 256 for this receiver. No subscription is set up here, so those lead to no
  // posts.
  for (int i = 0; i < 300; ++i) bus->publish(events::make_event("job.completed", "job"));
  bus.reset();
  const auto before = DROPPED_WEBHOOK_EVENTS.load();
  util::testing::LogCapture logs;
  // The bus is already gone, so the fan-out reports the lag, works through what is left and ends
  // by itself.
  auto ended = run(std::move(receiver), {});
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(DROPPED_WEBHOOK_EVENTS.load(), before + 44);
  EXPECT_EQ(logs.count_from("app_lib::gateway::webhooks::dispatcher",
                            "webhook fan-out: receiver lagged behind the event bus, dropped 44 event(s) - some "
                            "webhook subscribers may not have been notified"),
            1u);
}

TEST_F(WebhookFanoutTest, RowsLeftPendingByAnEarlierProcessFailAtTheFirstStartOnly) {
  exec("INSERT INTO webhook_deliveries (id, webhook_id, event, status, attempts, created_at) VALUES "
       "('earlier', 'w', 'e', 'pending', 2, '2026-01-01T00:00:00+00:00')");
  // A flag local to the test, so the result does not depend on a sweep made elsewhere in the
  // process.
  std::atomic<bool> swept{false};
  EXPECT_TRUE(dispatcher::fail_stale_pending_once(pool_, swept));
  EXPECT_EQ(texts("SELECT status FROM webhook_deliveries WHERE id = 'earlier'"), std::vector<std::string>{"failed"});
  // Stands for a delivery under way in this process. The flag is set by now, so the second call
  // returns false and leaves the row pending. Sweeping again would fail a delivery that is still
  // running.
  exec("INSERT INTO webhook_deliveries (id, webhook_id, event, status, attempts, created_at) VALUES "
       "('running', 'w', 'e', 'pending', 0, '2026-01-01T00:00:01+00:00')");
  EXPECT_FALSE(dispatcher::fail_stale_pending_once(pool_, swept));
  EXPECT_EQ(texts("SELECT status FROM webhook_deliveries WHERE id = 'running'"), std::vector<std::string>{"pending"});
}

}  // namespace
}  // namespace corvane::gateway
