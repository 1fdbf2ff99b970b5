// The summary operation status and wait over a real, migrated database, the real authentication layers and a
// clock moved by hand: the status derived from the receipts and the process row, superseded runs, the timeout
// clamp, and the access re-check of a long wait.
#include <gtest/gtest.h>

#include <future>

#include "gateway/auth/consumer_store.h"
#include "gateway/events/envelope.h"
#include "gateway/routes/summary_wait.h"
#include "gateway/lifecycle/runtime.h"
#include "gateway/integrations/switches.h"
#include "gateway/tests/listener_test_support.h"
#include "gateway/tests/manual_wait_clock.h"
#include "gateway/tests/meeting_routes_support.h"
#include "gateway/tests/sent_events.h"

namespace corvane::gateway {
namespace {

using testing::eventually;
using testing::ManualWaitClock;
using testing::MeetingRoutesTest;
using testing::opt_value;
using testing::SentEvents;
using namespace std::chrono_literals;
namespace ops = summary_operations;

// Fixture for driving the wait without real delays. Requests go through the real routes, the
// opened stream is pulled on the shell's runtime, and time passes only when a test advances
// `clock_`. The tests reuse ids such as op-1, so what the process remembers about operations has
// to be cleared between them.
class SummaryWaitRoutes : public MeetingRoutesTest {
 protected:
  void SetUp() override {
    MeetingRoutesTest::SetUp();
    // Receipts live in process memory as well as in the database. One left by an earlier test
    // would be answered instead of the new row, so they are dropped both here and in TearDown.
    ops::reset_for_tests();
    GATEWAY_ENABLED = true;
    // The manual clock goes into the state before build(), so the routes are built around it and
    // not around real time.
    state_.clock = clock_;
    build();
    add_meeting("m1");
    add_meeting("m2");
  }
  void TearDown() override {
    GATEWAY_ENABLED = false;
    ops::reset_for_tests();
    MeetingRoutesTest::TearDown();
  }

  // The result and the backup are bound before the attempt, following the column list and not the
  // parameter order. The update time carries the fraction .25 on purpose: answers have to
  // normalise it to .250Z.
  void add_process(const std::string& meeting, const std::string& status, const std::string& attempt,
                   std::optional<std::string> result = std::nullopt,
                   std::optional<std::string> backup = std::nullopt) {
    exec(
        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, result_backup, "
        "current_attempt) VALUES (?, ?, '2025-03-01T09:00:00+00:00', '2025-03-01T10:00:00.25+00:00', ?, ?, ?)",
        {meeting, status, opt_value(result), opt_value(backup), attempt});
  }
  // The body is parsed only when 200 is expected. For other codes only the status is checked and
  // an empty document comes back.
  util::OrderedJson status_of(const std::string& meeting, const std::string& op, int expected = 200) {
    auto response = get("/v1/meetings/" + meeting + "/summary/operations/" + op);
    EXPECT_EQ(response.message.result_int(), static_cast<unsigned>(expected)) << response.message.body();
    return expected == 200 ? body_json(response) : util::OrderedJson();
  }
  std::shared_ptr<EventStream> open(const std::string& target, const std::string& token = "") {
    auto response = get(target, token);
    EXPECT_EQ(response.message.result_int(), 200u) << response.message.body();
    EXPECT_TRUE(response.stream);
    return response.stream;
  }
  // Starts one read of the stream on the runtime and returns without waiting, so the test can move
  // the clock or drop the bus meanwhile. The task holds the stream and the promise through shared
  // pointers, which keeps both alive until the read ends. An empty optional means the stream is
  // over.
  std::future<std::optional<std::string>> pull(const std::shared_ptr<EventStream>& stream) {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = done->get_future();
    shell_->runtime().spawn_task([stream, done]() -> shell::Task<void> { done->set_value(co_await stream->next()); });
    return future;
  }
  // Pulls while the clock is moved by `by` once the stream is parked; answers the piece.
  std::optional<std::string> after(const std::shared_ptr<EventStream>& stream, std::chrono::nanoseconds by) {
    auto piece = pull(stream);
    // The clock may move only once the wait has registered its sleep. Advanced earlier, the sleep
    // would count from the new time and nothing would wake it.
    EXPECT_TRUE(eventually([&] { return clock_->pending() > 0; }));
    clock_->advance(by);
    EXPECT_EQ(piece.wait_for(20s), std::future_status::ready);
    return piece.get();
  }
  // For pieces that must come without time passing. The 20 s are real time and only bound a
  // failing test.
  std::optional<std::string> next(const std::shared_ptr<EventStream>& stream) {
    auto piece = pull(stream);
    EXPECT_EQ(piece.wait_for(20s), std::future_status::ready);
    return piece.get();
  }
  // "event: " is 7 characters long, so in "event: timeout" followed by a newline at 14 the name is
  // the 7 characters from 7. A piece without an event line, such as the keep-alive, is returned
  // whole, and a finished stream reads as <end>.
  static std::string frame_name(const std::optional<std::string>& piece) {
    if (!piece || !piece->starts_with("event: ")) return piece.value_or("<end>");
    return piece->substr(7, piece->find('\n') - 7);
  }
  // Needs a piece that has a data line, with the id line after it. For "event: timeout", data {}
  // and an id, the data marker is at 14, the payload starts at 21 and the id marker is at 23, so
  // 23 - 14 - 7 = 2 characters are parsed.
  static util::OrderedJson frame_data(const std::optional<std::string>& piece) {
    const auto at = piece->find("\ndata: ");
    const auto id = piece->find("\nid: ", at + 1);
    return util::OrderedJson::parse(piece->substr(at + 7, id - at - 7));
  }

  std::shared_ptr<ManualWaitClock> clock_ = std::make_shared<ManualWaitClock>();
};

TEST_F(SummaryWaitRoutes, TheStatusComesFromTheCurrentAttemptsRow) {
  // The row has no result, only a backup from before. That backup alone makes content_available
  // true for a failed run.
  add_process("m1", "failed", "op-1", std::nullopt, "{\"old\":true}");
  const auto failed = status_of("m1", "op-1");
  EXPECT_EQ(failed.dump(),
            R"({"operation_id":"op-1","state":"failed","terminal":true,"run_id":"op-1",)"
            R"("created_at":"2025-03-01T09:00:00.000Z","updated_at":"2025-03-01T10:00:00.250Z",)"
            R"("error":"summary generation failed","content_available":true})");
  // Terminal receipts are final: answered from memory even once the row says otherwise.
  exec("UPDATE summary_processes SET status = 'PENDING' WHERE meeting_id = 'm1'");
  EXPECT_EQ(status_of("m1", "op-1")["state"], "failed");

  // A run still in progress can have content too: here the result column is filled while the state
  // stays running and the error is null.
  add_process("m2", "PENDING", "op-2", "{}");
  const auto running = status_of("m2", "op-2");
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["terminal"], false);
  EXPECT_EQ(running["content_available"], true);
  EXPECT_TRUE(running["error"].is_null());

  status_of("m2", "op-1", 404);  // another meeting's operation
  status_of("m1", "op-unknown", 404);
  // A reader limited to m2 gets the same 404 for m1's operation as for an unknown one, on the
  // status and on the wait, so the answer does not reveal that it exists.
  const auto outsider = scoped_reader("m2");
  auto hidden = get("/v1/meetings/m1/summary/operations/op-1", outsider);
  EXPECT_EQ(hidden.message.result_int(), 404u);
  EXPECT_EQ(get("/v1/meetings/m1/summary/operations/op-1/wait", outsider).message.result_int(), 404u);
}

TEST_F(SummaryWaitRoutes, TheCurrentAttemptWithoutItsRowIsRunningSinceNow) {
  const auto now = util::from_unix_millis(1735725600123);
  // Without a row there are no stored times, so both stamps come from `now`: 1735725600123 ms is
  // 10:00:00.123 on 2025-01-01.
  const auto receipt = summary_wait::receipt_for("m1", "op-1", std::nullopt, now);
  EXPECT_EQ(receipt.state, ops::OperationState::Running);
  EXPECT_EQ(receipt.created_at, "2025-01-01T10:00:00.123Z");
  EXPECT_EQ(receipt.updated_at, "2025-01-01T10:00:00.123Z");
  EXPECT_FALSE(receipt.content_available);
  EXPECT_EQ(receipt.run_id, "op-1");
}

// The wait holds only its receiver: once the generation's bus has no sender left (the router and the state
// gone), the open wait sees it close and ends, as every other receiver does.
TEST_F(SummaryWaitRoutes, AnOpenWaitDoesNotKeepTheBusOpen) {
  add_process("m1", "PENDING", "op-1");
  auto stream = open("/v1/meetings/m1/summary/operations/op-1/wait");
  auto ending = pull(stream);
  // The read has to be parked before the senders go. The clock is not advanced afterwards, so the
  // end can come neither from the timeout nor from a periodic re-check.
  ASSERT_TRUE(eventually([&] { return clock_->pending() > 0; }));
  router_.reset();
  state_.events = EventBus();
  ASSERT_EQ(ending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ending.get(), std::nullopt);
}

TEST_F(SummaryWaitRoutes, ANewAttemptSupersedesTheRunningOperation) {
  SentEvents analytics;
  add_process("m1", "PENDING", "op-1");
  auto stream = open("/v1/meetings/m1/summary/operations/op-1/wait");
  exec("UPDATE summary_processes SET current_attempt = 'op-2' WHERE meeting_id = 'm1'");
  // The event has nothing to do with the summary. It only gives the wait a reason to look at the
  // row again, where it finds op-2 as the current attempt without the clock moving.
  state_.events.publish(events::make_event("job.paused", "unrelated"));
  const auto piece = next(stream);
  EXPECT_EQ(frame_name(piece), "superseded");
  EXPECT_EQ(frame_data(piece)["terminal"], true);
  // The stamp differs from the row's March time, since that row now describes op-2.
  EXPECT_EQ(frame_data(piece)["updated_at"], "2025-01-01T10:00:00.000Z");
  EXPECT_FALSE(next(stream));
  const auto status = status_of("m1", "op-1");
  EXPECT_EQ(status["state"], "superseded");

  // Already ended: answered at once.
  const auto again = next(open("/v1/meetings/m1/summary/operations/op-1/wait"));
  EXPECT_EQ(frame_name(again), "superseded");
  std::vector<std::string> reasons;
  for (const auto& sent : analytics.sent()) {
    // Both waits, the one that was running and the one that was already over, report their end
    // once. With the clock standing still they fall into the under_5s group.
    if (sent.name == "automation_wait_ended") reasons.push_back(sent.properties.at("reason") + "/" + sent.properties.at("waited"));
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"superseded/under_5s", "superseded/under_5s"}));
}

TEST_F(SummaryWaitRoutes, TimeoutsAreClampedBetweenAMillisecondAndAMinute) {
  add_process("m1", "PENDING", "op-1");
  const std::string wait = "/v1/meetings/m1/summary/operations/op-1/wait";
  // A timeout of 0 is raised to 1 ms, so a single millisecond ends the wait.
  EXPECT_EQ(frame_name(after(open(wait + "?timeout_ms=0"), 1ms)), "timeout");

  auto minute = open(wait + "?timeout_ms=600000");
  // 600000 is cut to 60000. At 59999 ms only a keep-alive comment arrives, and the next
  // millisecond brings the timeout.
  EXPECT_EQ(after(minute, 59999ms), ":\n\n");
  EXPECT_EQ(frame_name(after(minute, 1ms)), "timeout");

  auto standard = open(wait);
  // Without the parameter the limit is 30000 ms, shown the same way from one millisecond before
  // it.
  EXPECT_EQ(after(standard, 29999ms), ":\n\n");
  const auto timed_out = after(standard, 1ms);
  EXPECT_EQ(frame_name(timed_out), "timeout");
  EXPECT_EQ(frame_data(timed_out), util::OrderedJson::object());

  // A repeated parameter is rejected, not settled by picking one of the two values.
  auto bad = get(wait + "?timeout_ms=1&timeout_ms=2");
  EXPECT_EQ(bad.message.result_int(), 400u);
}

TEST_F(SummaryWaitRoutes, AWaitEndsWhenTheRunEndsOrTheCredentialIsRevoked) {
  add_process("m1", "PENDING", "op-1");
  auto stream = open("/v1/meetings/m1/summary/operations/op-1/wait");
  // The row changes without an event on the bus, so the wait can learn of it only by reading the
  // row again after 5 s, well before its default timeout of 30 s.
  exec("UPDATE summary_processes SET status = 'completed', result = '{}' WHERE meeting_id = 'm1'");
  const auto done = after(stream, 5s);  // found at the quiet re-check
  EXPECT_EQ(frame_name(done), "completed");
  EXPECT_EQ(frame_data(done)["content_available"], true);

  add_process("m2", "PENDING", "op-2");
  const auto who = provision({"read"});
  auto revoked = open("/v1/meetings/m2/summary/operations/op-2/wait", who.token.raw);
  // Revoking happens after the stream was opened with a valid token. The open wait must notice at
  // its next re-check and end with a reason, without showing the run's state.
  ASSERT_TRUE(consumer_store::revoke(pool_, who.consumer_id));
  const auto ended = after(revoked, 5s);
  EXPECT_EQ(frame_name(ended), "access_ended");
  EXPECT_EQ(frame_data(ended), util::OrderedJson({{"reason", "credential_invalid"}}));
}

}  // namespace
}  // namespace corvane::gateway
