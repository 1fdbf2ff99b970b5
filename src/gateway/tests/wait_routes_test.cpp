// The job and recording waits over the real authentication layers, a real gateway database, a fake host and a
// clock moved by hand: answers given at once, delivery of the awaited event only, the timeouts and keep-alives,
// the probe after a lag, the access re-checks after 5 quiet seconds, and one wait served on a loopback socket.
#include <gtest/gtest.h>

#include <future>

#include "audio/session/session_state.h"
#include "gateway/auth/consumer_store.h"
#include "gateway/server/http_server.h"
#include "gateway/lifecycle/runtime.h"
#include "gateway/integrations/switches.h"
#include "gateway/tests/auth_test_support.h"
#include "gateway/tests/listener_test_support.h"
#include "gateway/tests/manual_wait_clock.h"
#include "gateway/tests/sent_events.h"
#include "gateway/events/envelope.h"

namespace corvane::gateway {
namespace {

using testing::Client;
using testing::eventually;
using testing::GatewayAuthTest;
using testing::ManualWaitClock;
using testing::QuietSink;
using testing::SentEvents;
namespace session = audio::session;
using namespace std::chrono_literals;

// A new running runtime published in the process-wide slot; answers its generation.
std::uint64_t publish_new_runtime() {
  // The generation is taken before the runtime is moved into the slot, since the moved-from object
  // should not be asked again. A failed start is recorded as a test failure and answered with 0.
  GatewayRuntime runtime(std::make_unique<QuietSink>());
  const auto generation = runtime.start();
  EXPECT_TRUE(generation);
  EXPECT_TRUE(set_gateway_runtime(std::move(runtime)));
  return generation ? *generation : 0;
}

// One server-sent event, split into its name, JSON payload and id.
struct Frame {
  std::string name;
  util::Json data;
  std::string id;
};

// Accepts one layout only: event, data and id lines in that order, closed by a blank line. A
// keep-alive, which is just a colon and a blank line, is reported as a failure.
Frame parse_frame(const std::string& text) {
  Frame frame;
  const auto event_line = text.find("event: ");
  const auto data_line = text.find("\ndata: ");
  if (event_line != 0 || data_line == std::string::npos || !text.ends_with("\n\n")) {
    ADD_FAILURE() << "not a frame: " << text;
    return frame;
  }
  // The line start takes 7 characters: for job.completed the data line begins at index 20, and 20
  // - 7 = 13 is the name's length.
  frame.name = text.substr(7, data_line - 7);
  const auto id_line = text.find("\nid: ", data_line + 1);
  if (id_line == std::string::npos) {
    ADD_FAILURE() << "a frame without an id: " << text;
    return frame;
  }
  // Five characters introduce the id, and two closing newlines follow it, hence the 7 taken off
  // the length.
  frame.id = text.substr(id_line + 5, text.size() - id_line - 7);
  // If the strict parse fails, data stays null and the caller's comparison shows it. Otherwise the
  // payload is parsed again into the plain JSON type, which the tests compare without regard to
  // member order.
  auto data = util::parse_strict(text.substr(data_line + 7, id_line - data_line - 7));
  if (data) frame.data = util::Json::parse(util::to_compact(*data));
  return frame;
}

constexpr std::uint64_t stopping_word() {
  return session::encode_phase_word(session::PhaseCode::Stopping, false, false, 0);
}

// Runs wait requests against a published runtime, a fake host and a clock that moves only when a
// test advances it. A test opens a stream, causes an event, a state change or the passing of time,
// then pulls the pieces. The switch and the runtime slot are process-wide, so they are set again
// for each test.
class WaitRoutes : public GatewayAuthTest {
 protected:
  void SetUp() override {
    GatewayAuthTest::SetUp();
    GATEWAY_ENABLED = true;
    publish_new_runtime();
    // The manual clock goes into the state before build, so the first wait served already uses it.
    state_.clock = clock_;
    build();
    reader_ = provision({"read"});
  }
  void TearDown() override {
    // The switch is global; left on, it would carry over into later tests of the same process.
    GATEWAY_ENABLED = false;
    GatewayAuthTest::TearDown();
  }

  GatewayResponse get(const std::string& target, const std::string& token) {
    return call(http::verb::get, target, token);
  }
  GatewayResponse get(const std::string& target) { return get(target, reader_.token.raw); }

  // The next piece, pulled on the runtime.
  std::future<std::optional<std::string>> pull(const std::shared_ptr<EventStream>& stream) {
    // Shared ownership keeps the promise and stream valid after this function returns with the
    // pull unfinished. Pulling on the runtime leaves the test thread free to advance the clock
    // meanwhile.
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = done->get_future();
    shell_->runtime().spawn_task([stream, done]() -> shell::Task<void> { done->set_value(co_await stream->next()); });
    return future;
  }
  std::optional<std::string> next(const std::shared_ptr<EventStream>& stream) {
    auto piece = pull(stream);
    EXPECT_EQ(piece.wait_for(20s), std::future_status::ready);
    return piece.get();
  }
  // The stream's only frame, then its end.
  Frame only_frame(const std::shared_ptr<EventStream>& stream) {
    // Takes exactly two pieces, the frame and the end. A keep-alive that is due has to be read by
    // the caller first, or it is parsed as the frame and fails.
    auto piece = next(stream);
    if (!piece) {
      ADD_FAILURE() << "the stream ended without a frame";
      return {};
    }
    EXPECT_FALSE(next(stream));
    return parse_frame(*piece);
  }
  std::shared_ptr<EventStream> open(const std::string& target, const std::string& token) {
    auto response = get(target, token);
    // A wait is answered with 200 and a stream even if its outcome is already known or its timeout
    // is zero; the outcome is told in the frames.
    EXPECT_EQ(response.message.result_int(), 200u) << response.message.body();
    EXPECT_EQ(response.message[http::field::content_type], "text/event-stream");
    EXPECT_EQ(response.message[http::field::cache_control], "no-cache");
    EXPECT_TRUE(response.stream);
    return response.stream;
  }
  std::shared_ptr<EventStream> open(const std::string& target) { return open(target, reader_.token.raw); }
  // Waits until an alarm is registered on the manual clock. Advancing sooner could move time
  // before the stream had set its alarm, which would then fall due later than the test expects. A
  // failure here ends only this helper, not the calling test.
  void parked() { ASSERT_TRUE(eventually([&] { return clock_->pending() > 0; })); }

  void add_job(std::string id, jobs::JobState state, std::optional<std::string> meeting = std::nullopt) {
    jobs::JobSnapshot job;
    job.id = std::move(id);
    job.state = state;
    job.meeting_id = std::move(meeting);
    // The job only enters the fake host's list; no event is published, so an open wait is not told
    // of it.
    deps_->fake_host->jobs.push_back(job);
  }
  void restrict_to(const Credential& who, const std::string& meetings) {
    // Writes the stored row directly, so an open wait has to find the change through its own
    // access check.
    exec("UPDATE gateway_consumers SET meeting_scope_mode = ? WHERE id = ?", {meetings, who.consumer_id});
  }

  std::shared_ptr<ManualWaitClock> clock_ = std::make_shared<ManualWaitClock>();
  Credential reader_;
};

TEST_F(WaitRoutes, AJobThatAlreadyEndedIsAnsweredAtOnceWithItsEnvelope) {
  add_job("job-1", jobs::JobState::Succeeded, "m1");
  add_job("job-2", jobs::JobState::Cancelled);
  // No event is published in this test, so both frames come from the job's state: Succeeded gives
  // job.completed and Cancelled gives job.cancelled.
  const Frame done = only_frame(open("/v1/jobs/job-1/wait"));
  EXPECT_EQ(done.name, "job.completed");
  EXPECT_EQ(done.data["resource"], util::Json({{"id", "job-1"}, {"kind", "job"}}));
  EXPECT_EQ(done.data["event"], "job.completed");
  EXPECT_EQ(done.data["schema_version"], 1);
  EXPECT_FALSE(done.data.contains("delivery_id"));
  EXPECT_EQ(only_frame(open("/v1/jobs/job-2/wait")).name, "job.cancelled");
}

// An EventSource reconnects a few seconds after a stream ends, sending the last frame's id: a wait whose ending
// event it has already received answers 204 (and the client stops) instead of that event again.
TEST_F(WaitRoutes, AReconnectThatHasSeenTheEndingEventIsTold204) {
  add_job("job-1", jobs::JobState::Running, "m1");
  auto live = open("/v1/jobs/job-1/wait");
  // The stream has not been pulled yet, but its subscription exists once the response is returned,
  // so the event is not lost.
  state_.events.publish(events::make_event("job.completed", "job-1"));
  const Frame done = only_frame(live);
  EXPECT_EQ(done.id, "job.completed:job-1");
  // Publishing does not touch the fake host, so the state is set by hand; the reconnects below
  // then meet a job that has ended.
  deps_->fake_host->jobs.back().state = jobs::JobState::Succeeded;

  // The get helper cannot carry a Last-Event-ID, so the request is built here, with its peer and
  // token.
  auto reconnect = [&](const std::string& target, const std::string& last_id) {
    GatewayRequest request = make_request(http::verb::get, target);
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1);
    request.head.set(http::field::authorization, "Bearer " + reader_.token.raw);
    request.head.set("Last-Event-ID", last_id);
    return send(std::move(request));
  };
  auto seen = reconnect("/v1/jobs/job-1/wait", done.id);
  EXPECT_EQ(seen.message.result_int(), 204u);
  EXPECT_FALSE(seen.stream);
  // Another id (an older frame, a keep-alive era) still gets the ending event.
  auto other = reconnect("/v1/jobs/job-1/wait", "timeout");
  ASSERT_TRUE(other.stream);
  EXPECT_EQ(only_frame(other.stream).id, "job.completed:job-1");

  // The recording's state names no meeting: the event's name decides.
  deps_->recording_control->phase = session::encode_phase_word(session::PhaseCode::Recording, true, false, 0);
  EXPECT_EQ(reconnect("/v1/recording/wait?until=started", "recording.started:m1").message.result_int(), 204u);
  // This id belongs to the other recording event, so it does not count as seen. The new frame's id
  // has nothing after the colon, because no meeting is known.
  auto fresh = reconnect("/v1/recording/wait?until=started", "recording.stopped:");
  ASSERT_TRUE(fresh.stream);
  EXPECT_EQ(only_frame(fresh.stream).id, "recording.started:");
}

TEST_F(WaitRoutes, AJobWaitDeliversOnlyItsOwnJobsEnd) {
  SentEvents analytics;
  add_job("job-1", jobs::JobState::Running, "m1");
  auto stream = open("/v1/jobs/job-1/wait");
  // All four events are queued before the first pull. Another job's end, a recording event and
  // this job's pause must be skipped, while job.removed counts as an end. A wrongly delivered
  // event would come out first and show a different name.
  state_.events.publish(events::make_event("job.completed", "job-2"));
  state_.events.publish(events::make_event("recording.stopped", std::nullopt));
  state_.events.publish(events::make_event("job.paused", "job-1"));
  state_.events.publish(events::make_event("job.removed", "job-1"));
  const Frame removed = only_frame(stream);
  EXPECT_EQ(removed.name, "job.removed");
  EXPECT_EQ(removed.data["resource"]["id"], "job-1");
  std::vector<finalize::EventProperties> ended;
  for (const auto& sent : analytics.sent()) {
    if (sent.name == "automation_wait_ended") ended.push_back(sent.properties);
  }
  // The end is reported once. The manual clock never moved, so the waited time is zero and falls
  // under_5s.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].at("reason"), "satisfied");
  EXPECT_EQ(ended[0].at("waited"), "under_5s");
}

TEST_F(WaitRoutes, AJobOutsideTheCallersMeetingsIsAnsweredLikeAMissingOne) {
  add_job("job-m1", jobs::JobState::Running, "m1");
  add_job("job-m2", jobs::JobState::Succeeded, "m2");
  add_job("job-none", jobs::JobState::Running);
  restrict_to(reader_, "m2");
  // job-none has no meeting, so a caller limited to m2 may not see it either. All three get the
  // same 404, which does not reveal that a job exists.
  for (const char* id : {"job-m1", "job-none", "job-missing"}) {
    auto response = get(std::string("/v1/jobs/") + id + "/wait");
    EXPECT_EQ(response.message.result_int(), 404u) << id;
    EXPECT_EQ(error_code(response), "not_found") << id;
  }
  EXPECT_EQ(only_frame(open("/v1/jobs/job-m2/wait")).name, "job.completed");
}

TEST_F(WaitRoutes, TimeoutsDefaultAndAreCappedAtAnHourWithKeepAlivesMeanwhile) {
  add_job("job-1", jobs::JobState::Running);
  const Frame at_once = only_frame(open("/v1/jobs/job-1/wait?timeout=0"));
  EXPECT_EQ(at_once.name, "timeout");
  EXPECT_EQ(at_once.data, util::Json::object());

  auto capped = open("/v1/jobs/job-1/wait?timeout=5000");
  auto started = open("/v1/recording/wait?until=started");
  // Deadlines count from the opening, not from the first pull. At 29 s the started wait owes a
  // keep-alive, and at 30 s, its default, it times out. Then 29 + 1 + 3569 = 3599 s is one second
  // short of the cap, and the last second reaches 3600 instead of the 5000 asked for.
  clock_->advance(29s);
  EXPECT_EQ(next(started), ":\n\n");
  clock_->advance(1s);
  EXPECT_EQ(only_frame(started).name, "timeout");
  clock_->advance(3569s);
  // Many 15-second intervals have passed unread, but only one keep-alive is owed; the next pull
  // waits for the deadline.
  EXPECT_EQ(next(capped), ":\n\n");
  auto last = pull(capped);
  parked();
  clock_->advance(1s);
  ASSERT_EQ(last.wait_for(20s), std::future_status::ready);
  auto piece = last.get();
  ASSERT_TRUE(piece);
  EXPECT_EQ(parse_frame(*piece).name, "timeout");

  // An unreadable timeout is refused with a plain 400 before any stream starts.
  auto bad = get("/v1/jobs/job-1/wait?timeout=soon");
  EXPECT_EQ(bad.message.result_int(), 400u);
  EXPECT_TRUE(error_message(bad).starts_with("Failed to deserialize query string: ")) << error_message(bad);
}

TEST_F(WaitRoutes, AnOpenWaitWritesAKeepAliveEvery15Seconds) {
  add_job("job-1", jobs::JobState::Running);
  auto stream = open("/v1/jobs/job-1/wait");
  // The second round shows that the interval starts again after each keep-alive. The access check
  // that falls due within the 15 s passes and writes nothing.
  for (int i = 0; i < 2; ++i) {
    auto piece = pull(stream);
    parked();
    clock_->advance(15s);
    ASSERT_EQ(piece.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(piece.get(), ":\n\n");
  }
  auto last = pull(stream);
  parked();
  // Stopping ends a pull that is already waiting, with no timeout frame before the end.
  stream->stop();
  ASSERT_EQ(last.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(last.get());
}

TEST_F(WaitRoutes, AfterALagTheProbeTellsThatTheJobAlreadyEnded) {
  add_job("job-1", jobs::JobState::Running);
  auto stream = open("/v1/jobs/job-1/wait");
  // More events than the bus holds push the unread stream into a lag. The job's end is never
  // published, so job.failed can come only from asking the host afterwards. The state changes
  // after opening, or the wait would be answered at once without the lag playing a part.
  for (std::size_t i = 0; i < BUS_CAPACITY + 10; ++i) state_.events.publish(events::make_event("job.paused", "job-2"));
  deps_->fake_host->jobs[0].state = jobs::JobState::Failed;
  EXPECT_EQ(only_frame(stream).name, "job.failed");
}

TEST_F(WaitRoutes, TheRecordingWaitReadsUntilAndThePhaseWord) {
  // The value is case-sensitive and has no default, and a timeout alone does not replace it.
  for (const char* query : {"?until=Started", "", "?timeout=3"}) {
    auto response = get(std::string("/v1/recording/wait") + query);
    EXPECT_EQ(response.message.result_int(), 400u) << query;
    EXPECT_EQ(error_message(response), "until must be \"started\" or \"stopped\"") << query;
  }
  // A reference to the fake control's word, so each assignment below changes what the next request
  // reads.
  auto& phase = deps_->recording_control->phase;
  phase = session::encode_phase_word(session::PhaseCode::Recording, true, false, 0);
  const Frame started = only_frame(open("/v1/recording/wait?until=started"));
  EXPECT_EQ(started.name, "recording.started");
  EXPECT_TRUE(started.data["resource"]["id"].is_null());

  // Settling already satisfies a wait for stopped, while Stopping, used next, leaves the wait
  // open.
  phase = session::encode_phase_word(session::PhaseCode::Settling, false, false, 1);
  EXPECT_EQ(only_frame(open("/v1/recording/wait?until=stopped")).name, "recording.stopped");

  phase = stopping_word();
  auto stopping = open("/v1/recording/wait?until=stopped");
  state_.events.publish(events::make_event("recording.paused", "m1"));
  // A failed stop also ends the wait for stopped, since that stop will not be completed; the pause
  // before it is skipped.
  state_.events.publish(events::make_event("recording.stop_failed", std::nullopt, "x", true));
  const Frame failed = only_frame(stopping);
  EXPECT_EQ(failed.name, "recording.stop_failed");
  EXPECT_EQ(failed.data["still_recording"], true);

  // Starting is not yet started, so the wait stays open, and a failed start ends it at once
  // instead of at its timeout.
  phase = session::encode_phase_word(session::PhaseCode::Starting, false, true, 0);
  auto starting = open("/v1/recording/wait?until=started");
  state_.events.publish(events::make_event("recording.failed", std::nullopt, "no device"));
  EXPECT_EQ(only_frame(starting).name, "recording.failed");

  // Without a timeout this wait lasts an hour, against 30 s for started: a keep-alive at 3599 s,
  // the timeout at 3600 s. The phase is still Starting, which does not count as stopped.
  auto stopped_default = open("/v1/recording/wait?until=stopped");
  clock_->advance(3599s);
  EXPECT_EQ(next(stopped_default), ":\n\n");
  clock_->advance(1s);
  EXPECT_EQ(only_frame(stopped_default).name, "timeout");
}

TEST_F(WaitRoutes, AccessIsCheckedAgainAfterFiveQuietSeconds) {
  struct Case {
    const char* what;
    std::vector<std::string> scopes;
    std::function<void(const Credential&)> change;
    std::optional<std::string> reason;  // none: the wait goes on
  };
  // Each change is made after the stream opens. A record scope is enough for this wait without
  // read, and an unknown scope name does no harm while read remains. Limiting the caller to m1
  // midway ends the wait, although a caller already limited to m1 can open one, as the next test
  // does.
  const std::vector<Case> cases = {
      {"revoked", {"read"}, [this](const Credential& c) { ASSERT_TRUE(consumer_store::revoke(pool_, c.consumer_id)); },
       "credential_invalid"},
      {"API off", {"read"}, [](const Credential&) { GATEWAY_ENABLED = false; }, "gateway_disabled"},
      {"restarted", {"read"}, [](const Credential&) { publish_new_runtime(); }, "generation_changed"},
      {"delete only", {"read"},
       [this](const Credential& c) {
         exec("UPDATE gateway_tokens SET scopes = 'delete' WHERE consumer_id = ?", {c.consumer_id});
       },
       "scope_narrowed"},
      {"record alone", {"record"}, [](const Credential&) {}, std::nullopt},
      {"unknown name beside read", {"read"},
       [this](const Credential& c) {
         exec("UPDATE gateway_tokens SET scopes = 'read,admin' WHERE consumer_id = ?", {c.consumer_id});
       },
       std::nullopt},
      {"restricted", {"read"}, [this](const Credential& c) { restrict_to(c, "m1"); },
       "meeting_out_of_scope"},
      {"client off", {"read"},
       [this](const Credential& c) { ASSERT_TRUE(consumer_store::set_enabled(pool_, c.consumer_id, false)); },
       "consumer_disabled"},
  };
  // Stopping keeps a wait for stopped open, so only the access check can end it.
  deps_->recording_control->phase = stopping_word();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so that an end reported by an earlier case is not counted.
    SentEvents analytics;
    // An earlier case turns the switch off, so it is turned on again before the next stream opens.
    // Each case also gets a new credential, since the changes stay in the database.
    GATEWAY_ENABLED = true;
    const Credential who = provision(c.scopes);
    auto stream = open("/v1/recording/wait?until=stopped", who.token.raw);
    c.change(who);
    auto piece = pull(stream);
    parked();
    // Five seconds is short of the 15 s keep-alive, so a piece that arrives now comes from the
    // access check.
    clock_->advance(5s);
    if (!c.reason) {
      parked();  // checked, and waiting again
      EXPECT_NE(piece.wait_for(0s), std::future_status::ready);
      // A wait left open would keep its alarm on the shared clock, and parked() in the next case
      // could then return too early.
      stream->stop();
      ASSERT_EQ(piece.wait_for(20s), std::future_status::ready);
      EXPECT_FALSE(piece.get());
      continue;
    }
    ASSERT_EQ(piece.wait_for(20s), std::future_status::ready);
    auto text = piece.get();
    ASSERT_TRUE(text);
    const Frame ended = parse_frame(*text);
    EXPECT_EQ(ended.name, "access_ended");
    EXPECT_EQ(ended.data, util::Json({{"reason", *c.reason}}));
    EXPECT_FALSE(next(stream));
    bool reported = false;
    for (const auto& sent : analytics.sent()) {
      reported |= sent.name == "automation_wait_ended" && sent.properties.at("reason") == "access_ended";
    }
    EXPECT_TRUE(reported);
  }
}

TEST_F(WaitRoutes, ARecordingEventOfAMeetingOutsideTheScopeEndsTheWaitInstead) {
  restrict_to(reader_, "m1");
  deps_->recording_control->phase = stopping_word();
  auto stream = open("/v1/recording/wait?until=stopped");
  // The event would satisfy the wait, but it belongs to m2. The clock is not moved, so access is
  // also checked on delivery, and the frame gives only the reason, not the event.
  state_.events.publish(events::make_event("recording.stopped", "m2"));
  const Frame ended = only_frame(stream);
  EXPECT_EQ(ended.name, "access_ended");
  EXPECT_EQ(ended.data["reason"], "meeting_out_of_scope");
}

TEST_F(WaitRoutes, OnTheLoopbackListenerEachFrameIsFlushedAndTheDrainEndsAnOpenWait) {
  add_job("job-done", jobs::JobState::Succeeded);
  add_job("job-open", jobs::JobState::Running);
  auto served = build_served_router(state_, auth::auth_layers());
  ASSERT_TRUE(served) << served.error();
  auto router = std::make_shared<const ServedRouter>(std::move(*served));
  // Port 0 lets the system choose a free port, which is read back from the listener below.
  const tcp::endpoint loopback(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
  auto listener = bind_listener(shell_->runtime().executor(), loopback);
  ASSERT_TRUE(listener);
  const auto port = (*listener)->local_endpoint().port();
  auto stop = std::make_shared<shell::Channel<int>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The captures are by value because the task runs beside the test. The flag is set only after
  // serve_connections returns, so it marks the end of the whole drain.
  shell_->runtime().spawn_task([listener = *listener, router, stop, ended]() -> shell::Task<void> {
    // Completes when the test sends on the channel, which is how the drain is started.
    auto signal = [stop]() -> shell::Task<void> { co_await stop->receive(); };
    co_await serve_connections(listener, router, nullptr, signal);
    ended->store(true);
  });
  const std::string auth = "Authorization: Bearer " + reader_.token.raw + "\r\n";

  Client done(port);
  ASSERT_TRUE(done.send("GET /v1/jobs/job-done/wait HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n"));
  // This text never occurs in the answer, so the read does not stop at the first frame.
  const std::string answer = done.read_until_text("\n\n{never}");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("Content-Type: text/event-stream"), std::string::npos) << answer;
  const auto body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // Skips the four characters that end the headers. parse_frame wants the event line first, so the
  // body must arrive without chunk sizes around it.
  EXPECT_EQ(parse_frame(answer.substr(body + 4)).name, "job.completed");

  Client open(port);
  ASSERT_TRUE(open.send("GET /v1/jobs/job-open/wait HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n"));
  EXPECT_NE(open.read_until_text("\r\n\r\n").find("200"), std::string::npos);
  // The request is served on another thread, so the clock may move only once the wait has set its
  // alarm.
  ASSERT_TRUE(eventually([&] { return clock_->pending() > 0; }));
  clock_->advance(15s);
  // The keep-alive is read while the response is still open, so it must have been flushed on its
  // own and not held until the end.
  EXPECT_EQ(open.read_until_text(":\n\n"), ":\n\n");
  // job-open is still running and no timeout is due, so only the drain can end this wait and close
  // the connection.
  stop->send(1);
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_TRUE(open.closed_by_server());
}

}  // namespace
}  // namespace corvane::gateway
