/*
 * Runs webhook deliveries against HTTP stubs on loopback and checks the posts that arrive, the row
 * left in webhook_deliveries, the failure counter and the log. The fixture's deliver() reads the
 * subscription, spawns the delivery on the runtime and blocks the test thread until it ends. Names
 * come from a table in place of DNS, and a stub has to be on the local allowlist before a delivery
 * may reach it. Pauses between attempts go through a hook that records them without sleeping and
 * lets a test change things before the next attempt. The last test needs no database and times a
 * look-up that hangs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "gateway/events/envelope.h"
#include "gateway/integrations/switches.h"
#include "gateway/tests/egress_test_support.h"
#include "gateway/tests/poll_support.h"
#include "gateway/tests/webhook_test_support.h"
#include "gateway/webhook_counters.h"
#include "gateway/webhooks/delivery.h"
#include "gateway/webhooks/signing.h"
#include "util/json.h"
#include "util/testing/http_stub.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway {
namespace {

namespace delivery = webhooks::delivery;
namespace webhook_store = webhooks::store;
using std::chrono::milliseconds;
using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

struct RowState {
  std::string status;
  // Stays at -1 when row_state() finds no row, so a missing row cannot pass for one with 0
  // attempts.
  std::int64_t attempts = -1;
  std::string response_status;  // "NULL" when absent
};

// The egress switch and the allowlist are set through free functions and outlive a test, so
// TearDown puts both back. The runtime is stopped before the base class tears down, because its
// tasks work on pool_.
class WebhookDeliveryTest : public testing::WebhookDbTest {
 protected:
  void SetUp() override {
    WebhookDbTest::SetUp();
    testing::LiveEgress::set(true);
  }
  void TearDown() override {
    testing::LiveEgress::set(false);
    set_webhook_local_allowlist({});
    runtime_.shutdown();
    WebhookDbTest::TearDown();
  }

  // Names resolve through `names_` as it stands at the delivery; an address literal resolves to itself.
  delivery::DeliveryOptions options() {
    delivery::DeliveryOptions o;
    o.resolve = testing::table_resolver(names_);
    // Far shorter than the 5000 ms stall used below, so that the stalled attempt runs into this
    // limit, and long enough for a stub on loopback to answer.
    o.attempt_timeout = milliseconds(1500);
    // Returns at once, so a schedule of many seconds costs no time. The index given to on_wait_ is
    // the number of pauses recorded before this one, 0 for the first.
    o.wait = [this](milliseconds pause) -> shell::Task<void> {
      int index;
      {
        // The lock covers only the record and is released before on_wait_ runs, so the callback
        // never runs under mutex_.
        std::lock_guard lock(mutex_);
        index = static_cast<int>(waits_.size());
        waits_.push_back(pause);
      }
      if (on_wait_) on_wait_(index);
      co_return;
    };
    return o;
  }

  // The row is read afresh on each call, so an UPDATE made by a test beforehand is what gets
  // delivered. The result is the id of the delivery row, or empty when none was written.
  std::optional<std::string> deliver(const std::string& subscription, delivery::RetrySchedule schedule) {
    auto row = webhook_store::get(pool_, subscription);
    EXPECT_TRUE(row && *row);
    std::promise<std::optional<std::string>> done;
    auto answer = done.get_future();
    runtime_.spawn_task([&, row = **row, schedule]() -> shell::Task<void> {
      // The task gets a name before it is awaited, by the same coroutine rule that the look-up
      // test below refers to.
      auto running = delivery::deliver_one(runtime_, pool_, row, "webhook.test", std::nullopt, std::nullopt,
                                           std::nullopt, schedule, webhook_local_allowlist(), options());
      done.set_value(co_await std::move(running));
    });
    // Running past 60 seconds marks the test as failed, but get() still blocks until the task has
    // set its promise, since the task refers to locals of this call.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return answer.get();
  }

  // The COALESCE turns an SQL NULL into the text "NULL", so an absent status can be compared like
  // any other. Both text queries filter on the same id, so r[0] is read only once s has shown that
  // the row exists.
  RowState row_state(const std::string& delivery_id) {
    auto s = texts("SELECT status FROM webhook_deliveries WHERE id = ?", {delivery_id});
    auto r = texts("SELECT COALESCE(CAST(response_status AS TEXT), 'NULL') FROM webhook_deliveries WHERE id = ?",
                   {delivery_id});
    if (s.empty()) return {};
    return {s[0], count("SELECT attempts FROM webhook_deliveries WHERE id = ?", {delivery_id}), r[0]};
  }

  // Replaces the whole list instead of adding to it: a call for a second stub closes the first
  // one's port.
  void allow_local(std::uint16_t port, const std::string& host = "127.0.0.1") {
    set_webhook_local_allowlist({host + ":" + std::to_string(port)});
  }

  // A stub answering the statuses in turn (the last one from then on).
  static std::function<StubReply(const StubRequest&)> statuses(std::vector<unsigned> list) {
    // The counter is shared because copies of a std::function must go on counting together, and
    // atomic because requests may come in on different threads. With {500, 429, 204}, calls 0, 1
    // and 2 take their own entry and call 3 is held at index 2, giving 204 again. The list must
    // hold at least one status.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [list, next](const StubRequest&) {
      const std::size_t n = next->fetch_add(1);
      return StubReply{list[std::min(n, list.size() - 1)], ""};
    };
  }

  // Declared first and therefore destroyed last, after the members its tasks use. The shutdown()
  // in TearDown is what stops it while they still exist.
  shell::Runtime runtime_{2, 4};
  testing::NameTable names_;
  std::mutex mutex_;
  // Guarded by mutex_ while a delivery runs. It is not cleared between deliveries, so the index
  // seen by on_wait_ goes on counting through the whole test.
  std::vector<milliseconds> waits_;
  // Runs on the delivery's side between two attempts, without a lock of its own, so it has to be
  // set before deliver() is called and left alone until that returns.
  std::function<void(int)> on_wait_;
};

// The stub answers 500 to everything, so the delivery uses up its whole schedule. The posts must
// be identical so that a receiver can recognise a repeat.
TEST_F(WebhookDeliveryTest, AFailingEndpointGetsSixSignedIdenticalPostsWithTheBackoffBetween) {
  HttpStub stub(statuses({500}));
  allow_local(stub.port());
  const std::string id = live_subscription(stub.base_url() + "/hook", {"job.completed"});
  const auto failed_before = DELIVERIES_FAILED.load();

  auto row_id = deliver(id, delivery::fanout_schedule());
  ASSERT_TRUE(row_id);
  // Five pauses doubling from 1 to 16 seconds separate six posts. That makes 31 seconds asked for
  // and none slept. Reading waits_ without the lock is fine here, as the delivery has already
  // ended.
  EXPECT_EQ(waits_, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                               milliseconds(8000), milliseconds(16000)}));
  const auto posts = stub.requests();
  ASSERT_EQ(posts.size(), 6u);
  const RowState state = row_state(*row_id);
  EXPECT_EQ(state.status, "failed");
  EXPECT_EQ(state.attempts, 6);
  EXPECT_EQ(state.response_status, "500");
  // The counter follows deliveries, not attempts: six failed posts add 1.
  EXPECT_EQ(DELIVERIES_FAILED.load(), failed_before + 1);

  // The signature is worked out again from the stored secret and from the timestamp and body as
  // received, so a change to either after signing would show up. One timestamp serves all six
  // posts, which keeps the signatures equal as well.
  const auto secret = (*webhook_store::get(pool_, id))->hmac_secret;
  const auto timestamp = posts[0].header("x-corvane-timestamp");
  ASSERT_TRUE(timestamp);
  for (const auto& post : posts) {
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/hook");
    EXPECT_EQ(post.body, posts[0].body);
    EXPECT_EQ(post.header("x-corvane-timestamp"), timestamp);
    EXPECT_EQ(post.header("x-corvane-signature"), "sha256=" + webhooks::signing::sign(secret, *timestamp, post.body));
    EXPECT_EQ(post.header("content-type"), "application/json");
  }
  auto envelope = util::parse_strict(posts[0].body);
  ASSERT_TRUE(envelope);
  EXPECT_EQ((*envelope)["delivery_id"], *row_id);
  EXPECT_EQ((*envelope)["event"], "webhook.test");
  EXPECT_EQ((*envelope)["resource"]["kind"], "subscription");
}

TEST_F(WebhookDeliveryTest, EndStatesFollowTheAnswers) {
  struct Case {
    const char* name;
    std::vector<unsigned> answers;
    std::string mode;
    std::size_t posts;
    RowState state;
  };
  // The mode decides whether a bad answer is tried again: at-most-once stops after one post,
  // at-least-once goes on. In the last case 500 and 429 each lead to a retry and 204 ends it, so
  // the row shows 3 attempts and the last status, not the earlier ones.
  const Case cases[] = {
      {"at-most-once 503", {503}, "at-most-once", 1, {"failed", 1, "503"}},
      {"redirect not followed", {302}, "at-most-once", 1, {"failed", 1, "302"}},
      {"success at once", {201}, "at-least-once", 1, {"success", 1, "201"}},
      {"success on the third", {500, 429, 204}, "at-least-once", 3, {"success", 3, "204"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case set up, so that live_subscription() starts from empty tables.
    // Delivery rows may stay, since each is looked up by its own id.
    exec("DELETE FROM webhook_subscriptions");
    exec("DELETE FROM gateway_tokens");
    exec("DELETE FROM gateway_consumers");
    exec("DELETE FROM gateway_egress_consent");
    auto answers = statuses(c.answers);
    HttpStub stub([&](const StubRequest& r) {
      StubReply reply = answers(r);
      // The redirect points back at this same stub, so following it would show as a second request
      // with the target "/elsewhere". Using stub inside its own handler works because the handler
      // runs only once a request arrives.
      if (reply.status == 302) reply.headers.push_back({"Location", stub.base_url() + "/elsewhere"});
      return reply;
    });
    allow_local(stub.port());
    const std::string id = live_subscription(stub.base_url() + "/hook", {"job.completed"}, c.mode);
    auto row_id = deliver(id, delivery::fanout_schedule());
    ASSERT_TRUE(row_id);
    EXPECT_EQ(stub.request_count(), c.posts);
    for (const auto& r : stub.requests()) EXPECT_EQ(r.target, "/hook");
    const RowState state = row_state(*row_id);
    EXPECT_EQ(state.status, c.state.status);
    EXPECT_EQ(state.attempts, c.state.attempts);
    EXPECT_EQ(state.response_status, c.state.response_status);
  }
}

TEST_F(WebhookDeliveryTest, AStalledAttemptIsRetriedAndAGoneEndpointLeavesNoStatus) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  HttpStub stalling([calls](const StubRequest&) {
    // Only the first call stalls, for 5000 ms against a limit of 1500 ms. The second gets 204 at
    // once, hence two attempts and success.
    return calls->fetch_add(1) == 0 ? StubReply{200, "", "application/json", milliseconds(5000)} : StubReply{204, ""};
  });
  allow_local(stalling.port());
  const std::string id = live_subscription(stalling.base_url() + "/hook", {"job.completed"});
  auto row_id = deliver(id, delivery::fanout_schedule());
  ASSERT_TRUE(row_id);
  const RowState stalled = row_state(*row_id);
  EXPECT_EQ(stalled.status, "success");
  EXPECT_EQ(stalled.attempts, 2);
  EXPECT_EQ(stalled.response_status, "204");

  // Held by pointer so that it can be destroyed in the middle of a delivery, which frees its port.
  auto gone = std::make_unique<HttpStub>(statuses({500}));
  allow_local(gone->port());
  // The new stub has another port and so counts as another destination: the allowlist entry and
  // the allowance for c1 both have to be given again.
  exec("UPDATE webhook_subscriptions SET url = ? WHERE id = ?", {gone->base_url() + "/hook", id});
  allow("c1", gone->base_url());
  // A schedule of one pause means two attempts. The first gets 500, then the stub goes away and
  // the second finds nobody listening. The row describes the last attempt, so the 500 is replaced
  // by NULL.
  on_wait_ = [&](int) { gone.reset(); };
  auto second = deliver(id, {milliseconds(1)});
  ASSERT_TRUE(second);
  const RowState closed = row_state(*second);
  EXPECT_EQ(closed.status, "failed");
  EXPECT_EQ(closed.attempts, 2);
  EXPECT_EQ(closed.response_status, "NULL");
}

TEST_F(WebhookDeliveryTest, NamesArePinnedToTheCheckedAddressAndForbiddenOnesBlocked) {
  HttpStub stub(statuses({200}));
  const std::string url = "http://hooks.test:" + std::to_string(stub.port()) + "/hook";
  // The first name resolves to loopback alone, the second to an outside address and loopback
  // together. One forbidden address is enough to block a name, whatever else it resolves to.
  names_["hooks.test"] = {boost::asio::ip::make_address("127.0.0.1")};
  names_["mixed.test"] = {boost::asio::ip::make_address("198.51.100.7"), boost::asio::ip::make_address("127.0.0.1")};
  const std::string id = live_subscription(url, {"job.completed"});
  const auto failed_before = DELIVERIES_FAILED.load();

  util::testing::LogCapture logs;
  // An empty schedule has no pauses, so at most one attempt is made.
  auto blocked = deliver(id, {});
  ASSERT_TRUE(blocked);
  const RowState state = row_state(*blocked);
  EXPECT_EQ(state.status, "blocked");
  // The block comes before the attempt is counted: 0 attempts, no status and nothing at the stub,
  // yet the failure counter still goes up by 1.
  EXPECT_EQ(state.attempts, 0);
  EXPECT_EQ(state.response_status, "NULL");
  EXPECT_EQ(DELIVERIES_FAILED.load(), failed_before + 1);
  EXPECT_EQ(logs.count_from("app_lib::gateway::webhooks::delivery",
                            "resolved IP 127.0.0.1 is loopback/private/link-local/unspecified/multicast"),
            1u);
  EXPECT_EQ(stub.request_count(), 0u);

  // Opened by the URL's own "name:port" (the address's entry would not do).
  allow_local(stub.port(), "hooks.test");
  auto delivered = deliver(id, {});
  ASSERT_TRUE(delivered);
  EXPECT_EQ(row_state(*delivered).status, "success");
  ASSERT_EQ(stub.request_count(), 1u);
  // The name exists only in the test's table, so a post reaching the stub shows that the address
  // checked there was the one connected to, while the Host header keeps the name.
  EXPECT_EQ(stub.requests()[0].header("host"), "hooks.test:" + std::to_string(stub.port()));

  exec("UPDATE webhook_subscriptions SET url = ? WHERE id = ?",
       {"http://mixed.test:" + std::to_string(stub.port()) + "/hook", id});
  allow("c1", "http://mixed.test:" + std::to_string(stub.port()));
  // The trailing "x" makes the entry differ from the URL's "name:port". An entry has to match in
  // full, so this one opens nothing.
  set_webhook_local_allowlist({"mixed.test:" + std::to_string(stub.port()) + "x"});
  auto mixed = deliver(id, {});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(row_state(*mixed).status, "blocked");

  // This name is missing from the table. A failed look-up ends as "blocked", not "failed", and the
  // request count stays at the 1 from the delivery above.
  exec("UPDATE webhook_subscriptions SET url = 'http://nowhere.test/hook' WHERE id = ?", {id});
  auto unresolved = deliver(id, {});
  ASSERT_TRUE(unresolved);
  EXPECT_EQ(row_state(*unresolved).status, "blocked");
  EXPECT_EQ(stub.request_count(), 1u);
}

// A row stored before URLs were kept in one form: what the checks read as hooks.test would reach the stub's
// 127.0.0.1 through libcurl, with a Basic Authorization made of the "user" part. It is blocked, never posted.
TEST_F(WebhookDeliveryTest, AStoredUrlThatParsersReadDifferentlyIsBlockedNotPosted) {
  HttpStub stub(statuses({200}));
  const std::string port = std::to_string(stub.port());
  names_["hooks.test"] = {boost::asio::ip::make_address("127.0.0.2")};
  set_webhook_local_allowlist({"hooks.test:" + port});
  const std::string id = live_subscription("http://hooks.test:" + port + "/hook", {"job.completed"});
  exec("UPDATE webhook_subscriptions SET url = ? WHERE id = ?",
       {"http://hooks.test:" + port + "\\@127.0.0.1:" + port + "/hook", id});

  auto blocked = deliver(id, {});
  ASSERT_TRUE(blocked);
  EXPECT_EQ(row_state(*blocked).status, "blocked");
  EXPECT_EQ(stub.request_count(), 0u);

  // The plain form goes to the pinned address with the checked name, its fragment left behind.
  names_["hooks.test"] = {boost::asio::ip::make_address("127.0.0.1")};
  // The allowlist entry is in lower case and still matches HOOKS.test, and the Host header arrives
  // in lower case too.
  exec("UPDATE webhook_subscriptions SET url = ? WHERE id = ?", {"http://HOOKS.test:" + port + "/hook#f", id});
  auto delivered = deliver(id, {});
  ASSERT_TRUE(delivered);
  EXPECT_EQ(row_state(*delivered).status, "success");
  ASSERT_EQ(stub.request_count(), 1u);
  EXPECT_EQ(stub.requests()[0].header("host"), "hooks.test:" + port);
  EXPECT_EQ(stub.requests()[0].target, "/hook");
  EXPECT_FALSE(stub.requests()[0].header("authorization"));
}

// A proxy in the environment would resolve the name itself and make the pin meaningless: deliveries never use it.
TEST_F(WebhookDeliveryTest, DeliveriesIgnoreTheEnvironmentsProxy) {
  HttpStub stub(statuses({200}));
  // Answers 200 like the real stub, so the row would say "success" either way. Only the two
  // request counts tell which path was taken.
  HttpStub proxy(statuses({200}));
  util::testing::ScopedEnv env;
  // The exemptions are cleared as well, since one inherited from the machine could bypass the
  // proxy and let the test pass for the wrong reason.
  env.set("http_proxy", proxy.base_url()).set("ALL_PROXY", proxy.base_url()).unset("no_proxy").unset("NO_PROXY");
  names_["hooks.test"] = {boost::asio::ip::make_address("127.0.0.1")};
  allow_local(stub.port(), "hooks.test");
  const std::string id = live_subscription("http://hooks.test:" + std::to_string(stub.port()) + "/hook",
                                           {"job.completed"});
  auto delivered = deliver(id, {});
  ASSERT_TRUE(delivered);
  EXPECT_EQ(row_state(*delivered).status, "success");
  EXPECT_EQ(stub.request_count(), 1u);
  EXPECT_EQ(proxy.request_count(), 0u);
}

// The attempt is counted before its request leaves: a quit while the post is out leaves a row that the next
// start's sweep closes as "failed" after one attempt, not as never tried.
TEST_F(WebhookDeliveryTest, AnAttemptIsCountedBeforeItsRequestGoesOut) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HttpStub stub([released](const StubRequest&) {
    released.wait();
    return StubReply{200, ""};
  });
  allow_local(stub.port());
  const std::string id = live_subscription(stub.base_url() + "/hook", {"job.completed"});
  // deliver() blocks its caller, so it gets a thread of its own while this one watches the row.
  // The stub has to be released within the 1500 ms attempt limit, or the only attempt would time
  // out.
  auto running = std::async(std::launch::async, [&] { return deliver(id, {}); });
  const bool counted = testing::eventually([&] {
    // Reads the whole table, so it also shows that there is exactly one row.
    return texts("SELECT status || '|' || attempts FROM webhook_deliveries") == std::vector<std::string>{"pending|1"};
  });
  // Comes before the checks, so that the handler is not left waiting when one of them fails.
  release.set_value();
  EXPECT_TRUE(counted);
  auto delivered = running.get();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(row_state(*delivered).status, "success");
  EXPECT_EQ(row_state(*delivered).attempts, 1);
}

TEST_F(WebhookDeliveryTest, ChecksBeforeEachAttemptSkipTheRest) {
  struct Case {
    const char* name;
    std::function<void()> between;
    bool info_line;
  };
  // Each change is made during the first pause, after one post answered with 500. The second
  // attempt is never sent: the row becomes "skipped" with 1 attempt and the 500 it already had,
  // and the failure counter does not move. Only switching off the client writes the log line.
  const Case cases[] = {
      {"webhooks off", [] { WEBHOOKS_LIVE = false; }, false},
      {"client off", [this] { exec("UPDATE gateway_consumers SET enabled = 0"); }, true},
      {"allowlist entry removed", [] { set_webhook_local_allowlist({}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM webhook_subscriptions");
    exec("DELETE FROM gateway_tokens");
    exec("DELETE FROM gateway_consumers");
    // The first case leaves this switch off, so it has to be on again before the next.
    WEBHOOKS_LIVE = true;
    HttpStub stub(statuses({500}));
    allow_local(stub.port());
    const std::string id = live_subscription(stub.base_url() + "/hook", {"job.completed"});
    on_wait_ = [&](int) { c.between(); };
    const auto failed_before = DELIVERIES_FAILED.load();
    util::testing::LogCapture logs;
    auto row_id = deliver(id, delivery::fanout_schedule());
    ASSERT_TRUE(row_id);
    const RowState state = row_state(*row_id);
    EXPECT_EQ(state.status, "skipped");
    EXPECT_EQ(state.attempts, 1);
    EXPECT_EQ(state.response_status, "500");
    EXPECT_EQ(stub.request_count(), 1u);
    EXPECT_EQ(DELIVERIES_FAILED.load(), failed_before);
    EXPECT_EQ(logs.count_from("app_lib::gateway::webhooks::delivery", "was switched off mid-delivery; skipped"),
              c.info_line ? 1u : 0u);
  }

  // Egress already off: nothing is written.
  on_wait_ = nullptr;
  WEBHOOKS_LIVE = false;
  // Uses the subscription left by the last case. With the switch off from the start there is no id
  // to return, unlike a switch-off in mid-delivery, which leaves a "skipped" row.
  const std::string id = texts("SELECT id FROM webhook_subscriptions")[0];
  const auto rows_before = count("SELECT COUNT(*) FROM webhook_deliveries");
  EXPECT_FALSE(deliver(id, {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), rows_before);
}

// A destination whose name server never answers (a quit fires `recording.stopped` just before the exit): the
// look-up gives up at its limit, and the runtime's stop at the exit does not wait for a look-up still out. On the
// blocking pool, which that stop joins, it held the exit for as long as the system's resolver kept trying.
TEST(WebhookLookUp, ANameServerThatNeverAnswersHoldsNeitherTheDeliveryNorTheRuntimesStop) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto asked = std::make_shared<std::atomic<int>>(0);
  delivery::DeliveryOptions options;
  // Blocks its thread until the test releases it. It holds its own copies of the future and the
  // counter, because a look-up that was given up on goes on running after its caller has had an
  // answer.
  options.resolve = [released, asked](const std::string&, std::uint16_t) -> util::Result<std::vector<delivery::IpAddress>> {
    ++*asked;
    released.wait();
    return util::fail("released");
  };
  auto runtime = std::make_unique<shell::Runtime>(2, 2);
  auto look_up = [&runtime](delivery::DeliveryOptions o, std::promise<std::string>& answer) {
    runtime->spawn_task([&runtime, o = std::move(o), &answer]() -> shell::Task<void> {
      // Named before the co_await (shell/runtime.h's coroutine-temporary rule).
      auto pending = delivery::bounded_dns(*runtime, "hooks.example", 443, o);
      auto found = co_await std::move(pending);
      answer.set_value(found ? std::string("addresses") : found.error());
    });
  };
  // The limit shows up in the error text as "1s". The 20 seconds below only keep a broken limit
  // from hanging the test.
  options.dns_timeout = milliseconds(1000);
  std::promise<std::string> first;
  auto first_answer = first.get_future();
  look_up(options, first);
  ASSERT_EQ(first_answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first_answer.get(), "dns resolution timed out after 1s");

  // A second look-up still out when the program stops its runtime.
  options.dns_timeout = milliseconds(60'000);
  std::promise<std::string> second;
  look_up(options, second);
  while (asked->load() < 2) std::this_thread::sleep_for(milliseconds(1));
  // The loop above waits for a count of 2, as the first look-up is still blocked and counted as 1.
  // The second is then truly inside the resolver, and its limit of 60 seconds cannot be what lets
  // the stop finish within 3.
  auto stopping = std::async(std::launch::async, [&runtime] { runtime->shutdown(); });
  // Generous: the stop has nothing to wait for; it waited as long as the resolver did.
  const bool stopped_in_time = stopping.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // Released once the verdict is stored but before get(), so a stop that does wait can still
  // finish and the test fails instead of hanging.
  release->set_value();
  stopping.get();
  EXPECT_TRUE(stopped_in_time) << "the runtime's stop waited for a name server that never answers";
  runtime.reset();
}

}  // namespace
}  // namespace corvane::gateway
