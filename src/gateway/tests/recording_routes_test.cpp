// The five recording routes behind the real authentication, audit and scope layers:
// - over the fake recording control: the start's peer rule (pre-arm, the token's client name), the consent
//   check, the stop query, the replies' shapes and the meeting-scope filter of the active meeting;
// - over the application's recording control on the process-wide session owner and the scripted audio host: a
//   recording started, paused, resumed and stopped through the routes with its capture session key, notices,
//   pill and analytics; the start's refusals; a failing model check; a stop while the start is set up; a
//   recording started from the desktop;
// - on a private PulseAudio daemon: speech on the named microphone, stopped through the route, ends in a
//   completed meeting whose audio is as long as the speech.
#include <gtest/gtest.h>

#include <thread>

#include "audio/capture/pulse_host.h"
#include "audio/recording/checkpoint_tools.h"
#include "audio/session/facade.h"
#include "audio/session/start/start_road.h"
#include "audio/session/stop/stop_road.h"
#include "audio/tests/pulse_daemon_fixture.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/speech_fixture.h"
#include "util/process.h"
#include "config/batch_audio_slot.h"
#include "gateway/host/real_recording_control.h"
#include "gateway/tests/auth_test_support.h"
#include "gateway/tests/poll_support.h"

namespace corvane::gateway {
namespace {

namespace session = audio::session;
using testing::eventually;
using util::OrderedJson;

// How long a condition the recording's tasks make true on other threads is waited for.
constexpr std::chrono::seconds kRecordingTaskWait{30};

// A body that does not parse gives a default document instead of aborting the test, so the problem
// shows up at the caller's comparison. stop() below uses this on every reply, refusals included,
// to look for a "state" of "stopping".
OrderedJson body_of(const GatewayResponse& response) {
  auto parsed = util::parse_strict(response.message.body());
  return parsed ? OrderedJson(*parsed) : OrderedJson();
}

// Base of the recording fixtures, and on its own the one that runs over the fake control. The two
// derived fixtures override SetUp and call GatewayAuthTest::SetUp directly, because build() must
// wait there until state_.deps holds the real control.
class RecordingRoutesTest : public testing::GatewayAuthTest {
 protected:
  void SetUp() override {
    GatewayAuthTest::SetUp();
    build();
  }
  // The peer address is part of the request because the start route treats loopback and remote
  // callers differently. The default is loopback, so a test that wants the remote rules has to
  // pass an address; the port plays no part in the expectations.
  GatewayResponse post(std::string_view target, const std::string& token, std::string body = "{}",
                       std::string peer = "127.0.0.1") {
    GatewayRequest request = make_request(http::verb::post, target, std::move(body),
                                          {{"content-type", "application/json"}});
    request.head.set(http::field::authorization, "Bearer " + token);
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(peer), 50000);
    return send(std::move(request));
  }
  // Reaches the fake that belongs to deps_. The derived fixtures put other dependencies into
  // state_, so answers set here have no effect on their routes.
  testing::FakeRecordingControl& control() { return *deps_->recording_control; }
};

// Follows a start through its checks in order: the pre-arm for remote peers, then the consent,
// then the control's own answer. The list of starts kept by the fake shows which requests got as
// far as the control.
TEST_F(RecordingRoutesTest, RemoteStartsNeedThePrearmAndNameTheirClient) {
  const auto network = provision({"record"}, true);
  exec("UPDATE gateway_tokens SET client_name = 'cli' WHERE id = ?", {network.token.id});
  // The second body would also fail the consent check, yet it gets "not_prearmed" as well: the
  // pre-arm check answers first.
  for (const char* body : {R"({})", R"({"consent_attested":false})"}) {
    auto refused = post("/v1/recording/start", network.token.raw, body, "192.168.1.20");
    EXPECT_EQ(refused.message.result(), http::status::forbidden) << body;
    EXPECT_EQ(error_code(refused), "not_prearmed") << body;
  }
  EXPECT_TRUE(control().starts.empty());

  // The flag sits in state_, so the router is built again to have the next request judged under
  // the new value.
  state_.remote_recording_prearmed = true;
  build();
  // A null consent is accepted like a missing one; just an explicit false is refused further down.
  // The peer is the IPv4-mapped form of loopback, and the client name recorded below shows that it
  // takes the remote path, unlike plain 127.0.0.1.
  auto started = post("/v1/recording/start", network.token.raw,
                      R"({"meeting_name":"Q1","mic_device_name":"Desk Mic","consent_attested":null})", "::ffff:127.0.0.1");
  ASSERT_EQ(started.message.result(), http::status::ok) << started.message.body();
  EXPECT_EQ(started.message.body(), R"({"state":"starting","active_meeting_id":"meeting-1","last_error":null})");
  ASSERT_EQ(control().starts.size(), 1u);
  using O = std::optional<std::string>;
  // Slot 0 is the microphone, slot 2 the meeting name and slot 3 the client name read from the
  // token's row. Slot 1 stays empty because the body sets nothing for it.
  EXPECT_EQ(control().starts[0], (std::array<O, 4>{O("Desk Mic"), std::nullopt, O("Q1"), O("cli")}));

  // From loopback no name is looked up, and a false consent is refused before the control is asked.
  const auto local = provision({"record"});
  ASSERT_EQ(post("/v1/recording/start", local.token.raw, "{}").message.result(), http::status::ok);
  EXPECT_EQ(control().starts[1][3], std::nullopt);
  auto no_consent = post("/v1/recording/start", local.token.raw, R"({"consent_attested":false})");
  EXPECT_EQ(no_consent.message.result(), http::status::bad_request);
  EXPECT_EQ(error_message(no_consent), "consent_attested must be true to start a recording");
  // Still two, the remote start and the first local one, so the refused consent did not reach the
  // control.
  EXPECT_EQ(control().starts.size(), 2u);

  // The error carries just the device name. The route builds the sentence around it and answers
  // 400, so "X" becomes "requested audio device not found: X".
  control().start_answer = std::unexpected(RecordingControlError{RecordingControlError::Kind::DeviceNotFound, "X"});
  auto unknown = post("/v1/recording/start", local.token.raw, R"({"mic_device_name":"X"})");
  EXPECT_EQ(unknown.message.result(), http::status::bad_request);
  EXPECT_EQ(error_message(unknown), "requested audio device not found: X");
}

// Clients can rely on all four keys being present in a stop reply, with null where there is no
// value. The optional session query parameter is handed to the control as it was sent.
TEST_F(RecordingRoutesTest, StopRepliesCarryEveryKeyAndReadOneSession) {
  const auto token = provision({"record"}).token.raw;
  EXPECT_EQ(post("/v1/recording/stop", token, "").message.body(),
            R"({"state":"idle","active_meeting_id":null,"capture_session":null,"last_error":null})");
  control().stop_answer = StopStopping{"cs-1b4e28ba-2fa1-4d2e-883f-0016d3cca427"};
  // The unknown parameter "other" is ignored, whereas a repeated "session" further down is an
  // error.
  auto stopping = post("/v1/recording/stop?session=cs-1b4e28ba-2fa1-4d2e-883f-0016d3cca427&other=1", token, "");
  EXPECT_EQ(stopping.message.body(),
            R"({"state":"stopping","active_meeting_id":null,"capture_session":"cs-1b4e28ba-2fa1-4d2e-883f-0016d3cca427","last_error":null})");
  EXPECT_EQ(control().calls.back(), "stop cs-1b4e28ba-2fa1-4d2e-883f-0016d3cca427");

  // The count is taken before the bad request and compared after it, which shows that the query is
  // refused before the control is called.
  const auto calls = control().calls.size();
  auto twice = post("/v1/recording/stop?session=a&session=b", token, "");
  EXPECT_EQ(twice.message.result(), http::status::bad_request);
  EXPECT_EQ(error_message(twice), "Failed to deserialize query string: duplicate field `session`");
  EXPECT_EQ(control().calls.size(), calls);
}

// The active meeting id is filtered by the caller's meeting scope in the status and pause replies,
// but a start reply gives the new id to the caller who started it.
TEST_F(RecordingRoutesTest, TheActiveMeetingIsShownOnlyWithinTheCallersScope) {
  // These cells belong to the process-wide owner and not to this test. That is why the replies are
  // collected first and the id is cleared before the first expectation: an id left behind would
  // appear in the replies of later tests.
  auto& cells = session::owner().cells();
  const auto active = cells.mint_meeting_id(1'700'000'000'000);
  const auto everything = provision({"read", "record"});
  const auto elsewhere = provision({"read", "record"});
  // Limits this consumer to one meeting with another id, which puts the minted active meeting
  // outside its scope.
  exec("UPDATE gateway_consumers SET meeting_scope_mode = 'meeting-other' WHERE id = ?", {elsewhere.consumer_id});

  auto seen = body_of(call(http::verb::get, "/v1/recording", everything.token.raw));
  auto hidden = body_of(call(http::verb::get, "/v1/recording", elsewhere.token.raw));
  auto paused = body_of(post("/v1/recording/pause", elsewhere.token.raw, ""));
  control().start_answer = std::string("meeting-new");
  auto started = body_of(post("/v1/recording/start", elsewhere.token.raw));
  cells.clear_active_meeting_id();

  EXPECT_EQ(seen["active_meeting_id"], active);
  EXPECT_EQ(hidden["active_meeting_id"], nullptr);
  // The state itself is still reported; just the id is replaced by null, and the key stays in
  // place.
  EXPECT_EQ(paused.dump(), R"({"state":"paused","active_meeting_id":null,"last_error":null})");
  // "meeting-new" is not in this consumer's scope either, since that names "meeting-other". The id
  // is shown all the same, because this caller's own request created it.
  EXPECT_EQ(started["active_meeting_id"], "meeting-new");
}

// A conflict keeps its text, since the caller can act on it. An internal error becomes a 500 with
// a neutral message, so "No recording manager found" does not reach the client.
TEST_F(RecordingRoutesTest, PauseAndResumeRefusalsKeepTheirStatus) {
  const auto token = provision({"record"}).token.raw;
  control().pause_answer = std::unexpected(RecordingControlError{RecordingControlError::Kind::Conflict,
                                                                 "Recording is already paused"});
  control().resume_answer = std::unexpected(RecordingControlError{RecordingControlError::Kind::Internal,
                                                                  "No recording manager found"});
  auto pause = post("/v1/recording/pause", token, "");
  EXPECT_EQ(pause.message.result(), http::status::conflict);
  EXPECT_EQ(error_message(pause), "Recording is already paused");
  auto resume = post("/v1/recording/resume", token, "");
  EXPECT_EQ(resume.message.result(), http::status::internal_server_error);
  EXPECT_EQ(error_message(resume), "internal error");
}

// ---- Over the application's recording control ---------------------------------------------------------------

// What the fake indicators were asked to show.
struct Shown {
  // The indicator tasks add entries on runtime threads while the test thread reads them, so both
  // sides take this lock.
  std::mutex mutex;
  std::vector<std::string> calls;  // "started <title or ->", "stopped", "pill"
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy, so the caller can compare or index the list without holding the lock while
  // further calls arrive.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Passes a real recording control to the routes while the host stays a fake that records what is
// tracked. The shell is held as a plain pointer and must outlive this object; the pool, host and
// control are shared.
class RealControlDeps final : public GatewayDeps {
 public:
  RealControlDeps(shell::Shell& app, std::shared_ptr<database::Pool> pool, std::shared_ptr<testing::FakeHost> host,
                  std::shared_ptr<RecordingControl> control)
      : app_(&app), pool_(std::move(pool)), host_(std::move(host)), control_(std::move(control)) {}
  database::Pool& pool() override { return *pool_; }
  shell::Shell& app() override { return *app_; }
  RecordingControl& recording() override { return *control_; }
  shell::Task<GwResult<bool>> has_live_import_for_meeting(std::string) override { co_return false; }
  void emit_summary_updated(const std::string&) override {}
  std::shared_ptr<Host> host() override { return host_; }

 private:
  shell::Shell* app_;
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<testing::FakeHost> host_;
  std::shared_ptr<RecordingControl> control_;
};

// Runs the real control over a scripted audio host whose clock moves just when play() advances it.
// The start and stop services are installed process-wide with lambdas that capture this fixture,
// so a recording task must not outlive the test; starts_, stops_ and finish() exist to make sure
// of that.
class RecordingRoadRoutesTest : public RecordingRoutesTest {
 protected:
  void SetUp() override {
    GatewayAuthTest::SetUp();
    root_ = tmp_.path() / "recordings";
    std::filesystem::create_directories(root_);
    audio_ = audio::testing::desk_host();

    auto start = audio::testing::desk_start_services(audio_, root_);
    // With no replacement the real slot decides, and the import refusal in
    // RefusedStartsLeaveTheOwnerAtRest depends on it.
    start.acquire_guard = nullptr;  // the batch-audio slot's own start guard
    // The error is read when the check runs, not when it is installed, so a test can set
    // model_error_ after SetUp and before its start.
    start.validate_model = [this](shell::Shell&, const session::TranscriptSettings&, bool) -> shell::Task<util::Status> {
      if (model_error_) co_return util::fail(*model_error_);
      co_return util::ok();
    };
    start.system_audio_permission = [] { return audio::capture::SystemAudioPermission::Granted; };
    session::install_start_services(std::move(start));
    session::StopRoadServices stop;
    stop.recordings_root = [this](shell::Shell&) { return root_; };
    stop.core_finalize = [] { return false; };
    session::StopServices facade;
    // Returns at once, so the waits of the stop take no real time.
    facade.wait = [](std::chrono::milliseconds) -> shell::Task<void> { co_return; };
    session::install_stop_road(std::move(stop), std::move(facade));

    RecordingControlServices services;
    // A microphone counts as listed if a device has exactly this name and can record. A failing
    // listing is reported as an error and not as false, because the control treats the two
    // differently: false refuses the start, an error lets it go on.
    services.microphone_listed = [this](const std::string& name) -> util::Result<bool> {
      if (listing_error_) return util::fail(*listing_error_);
      auto devices = audio_->devices();
      if (!devices) return util::fail(devices.error());
      return std::any_of(devices->begin(), devices->end(),
                         [&](const auto& d) { return d.name == name && d.has_input; });
    };
    // Keeps an accepted start in its set-up phase for as long as hold_start_ is true. It sleeps in
    // short awaits rather than blocking, so the runtime's threads stay free for the requests the
    // test sends meanwhile.
    services.wait_for_local_engine_idle = [this]() -> shell::Task<void> {
      while (hold_start_.load()) co_await shell::sleep_for(std::chrono::milliseconds(5));
    };
    services.indicators = [this] {
      RecordingIndicators out;
      out.show_started = [this](shell::Shell&, std::optional<std::string> title) -> shell::Task<util::Status> {
        shown_.add("started " + title.value_or("-"));
        co_return util::ok();
      };
      out.show_stopped = [this](shell::Shell&) -> shell::Task<util::Status> {
        shown_.add("stopped");
        co_return util::ok();
      };
      out.show_pill = [this](shell::Shell&) -> shell::Task<util::Status> {
        shown_.add("pill");
        // The pill fails in every test of this fixture, yet the starts still report "ok".
        co_return util::fail("no display");  // only a warning
      };
      return out;
    };
    // The order matters: the control needs the shell from the base SetUp, the dependencies need
    // the control, and build() needs the dependencies in state_.
    control_ = std::make_shared<RealRecordingControl>(*shell_, host_, services);
    state_.deps = std::make_shared<RealControlDeps>(*shell_, std::make_shared<database::Pool>(pool_), host_, control_);
    build();
    token_ = provision({"read", "record"}).token.raw;
  }
  // A held start is released first, because finish() would otherwise wait for a result that cannot
  // come. The services are removed after the tasks have reported, since their lambdas use this
  // object. The last start error is process-wide and would show up as last_error in a later test's
  // replies.
  void TearDown() override {
    hold_start_ = false;
    finish();
    session::install_start_services({});
    session::install_stop_road({}, {});
    session::owner().set_last_start_error(std::nullopt);
    RecordingRoutesTest::TearDown();
  }

  // Stops whatever still runs and waits until its stop (and every start task) reported.
  void finish() {
    // Start results come first, because a stop sent while a start is still being set up is refused
    // and would leave the recording running.
    eventually([this] { return host_->tracked_as("recording_start_result").size() >= starts_; }, kRecordingTaskWait);
    if (session::is_recording_or_starting()) {
      // Sent with post() and counted by hand, so the wait below covers this stop too.
      post("/v1/recording/stop", token_, "");
      ++stops_;
    }
    EXPECT_TRUE(
        eventually([this] { return host_->tracked_as("recording_stop_result").size() >= stops_; }, kRecordingTaskWait));
  }
  // Counts accepted starts. Each 200 leaves a background task that later reports one
  // recording_start_result, even if the start then fails; a refused request leaves no task, and
  // counting it would make finish() wait for nothing.
  GatewayResponse start(std::string body = "{}", std::string peer = "127.0.0.1") {
    auto response = post("/v1/recording/start", token_, std::move(body), std::move(peer));
    if (response.message.result() == http::status::ok) ++starts_;
    return response;
  }
  // Counts just the replies that say "stopping", since those begin a stop that reports a result.
  // An idle reply or a 409 leaves nothing to wait for.
  GatewayResponse stop(std::string query = "") {
    auto response = post("/v1/recording/stop" + query, token_, "");
    if (body_of(response)["state"] == "stopping") ++stops_;
    return response;
  }
  // Looks at the events gathered so far in the test, so it also returns true if the event came
  // before the call.
  bool started() {
    return eventually([this] { return !shell_->events_named("recording-started").empty(); }, kRecordingTaskWait);
  }
  // Feeds audio in steps of 20 ms with a real pause of 2 ms after each, which gives the
  // recording's threads time to take the samples. For 1500 ms that makes 75 steps and at least 150
  // ms of real time.
  void play(std::chrono::milliseconds total) {
    for (auto t = std::chrono::milliseconds(0); t < total; t += std::chrono::milliseconds(20)) {
      audio_->advance(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::string state() { return body_of(call(http::verb::get, "/v1/recording", token_))["state"]; }
  // Gives the key just while the owner is in its Recording phase, and an empty string otherwise. A
  // test that needs the key must therefore read it before it sends the stop.
  static std::string session_key() {
    const auto state = session::owner().state();
    auto* recording = std::get_if<session::phase::Recording>(&state);
    return recording ? recording->request.session_key : "";
  }

  std::filesystem::path root_;
  std::shared_ptr<audio::testing::FakeHost> audio_;
  std::shared_ptr<testing::FakeHost> host_ = std::make_shared<testing::FakeHost>();
  std::shared_ptr<RealRecordingControl> control_;
  std::string token_;
  Shown shown_;
  std::optional<std::string> model_error_, listing_error_;
  // Atomic because the test thread writes it while the start task polls it on another thread.
  std::atomic<bool> hold_start_{false};
  // How many start and stop results finish() has to see before the services may be removed.
  std::size_t starts_ = 0, stops_ = 0;
};

// Takes one recording through its whole life. It is the reference for the order of replies,
// events, notices and tracked results.
TEST_F(RecordingRoadRoutesTest, ARecordingStartsPausesResumesAndStopsWithItsSessionKey) {
  auto reply = start();
  ASSERT_EQ(reply.message.result(), http::status::ok) << reply.message.body();
  const std::string id = body_of(reply)["active_meeting_id"];
  // The reply already carries the meeting id although the state is still "starting"; the same id
  // comes back in the status once the recording runs.
  EXPECT_EQ(reply.message.body(), R"({"state":"starting","active_meeting_id":")" + id + R"(","last_error":null})");
  ASSERT_TRUE(started());
  EXPECT_EQ(body_of(call(http::verb::get, "/v1/recording", token_)).dump(),
            R"({"state":"recording","active_meeting_id":")" + id + R"(","last_error":null})");
  // Refused with 409, so start() does not count it and no second start result is expected.
  auto again = start();
  EXPECT_EQ(again.message.result(), http::status::conflict);
  EXPECT_EQ(error_message(again), "Recording already in progress");

  play(std::chrono::milliseconds(1500));
  EXPECT_EQ(body_of(post("/v1/recording/pause", token_, ""))["state"], "paused");
  EXPECT_EQ(state(), "paused");
  EXPECT_EQ(error_message(post("/v1/recording/pause", token_, "")), "Recording is already paused");
  EXPECT_EQ(body_of(post("/v1/recording/resume", token_, ""))["state"], "recording");
  auto not_paused = post("/v1/recording/resume", token_, "");
  EXPECT_EQ(not_paused.message.result(), http::status::conflict);
  EXPECT_EQ(error_message(not_paused), "Recording is not paused");
  play(std::chrono::milliseconds(500));

  // Read while the recording runs, because session_key() is empty once the stop has begun.
  const auto key = session_key();
  // Both values are wrong in a subtle way: the first has the right key behind an upper-case
  // prefix, the second has the right prefix and length but the key reversed. Both must leave the
  // recording running, which the successful stop afterwards confirms.
  for (const std::string& other : {"CS-" + key, "cs-" + std::string(key.rbegin(), key.rend())}) {
    auto refused = stop("?session=" + other);
    EXPECT_EQ(refused.message.result(), http::status::conflict) << other;
    EXPECT_EQ(error_message(refused),
              "stop targets capture session " + other + ", which is no longer the current recording");
  }
  auto stopping = body_of(stop());
  EXPECT_EQ(stopping["state"], "stopping");
  EXPECT_EQ(stopping["capture_session"], "cs-" + key);
  // 39 is the 3 characters of "cs-" plus a key of 36.
  EXPECT_EQ(stopping["capture_session"].get<std::string>().size(), 39u);
  EXPECT_EQ(stopping["active_meeting_id"], id);
  // The first stop has already claimed the recording, so a second one is refused even though it
  // names the right session.
  auto claimed = stop("?session=cs-" + key);
  EXPECT_EQ(claimed.message.result(), http::status::conflict);

  ASSERT_TRUE(
      eventually([this] { return host_->tracked_as("recording_stop_result").size() == 1; }, kRecordingTaskWait));
  EXPECT_EQ(host_->tracked_as("recording_stop_result")[0],
            (std::map<std::string, std::string>{{"outcome", "ok"}, {"still_recording", "false"}}));
  EXPECT_EQ(host_->tracked_as("recording_start_result")[0], (std::map<std::string, std::string>{{"outcome", "ok"}}));
  // The "-" stands for a start without a meeting name. The pill is in the list although its call
  // failed, and "stopped" comes last.
  EXPECT_EQ(shown_.all(), (std::vector<std::string>{"started -", "pill", "stopped"}));
  // The tracked result does not by itself mean that the owner is at rest, so the state is read
  // after this event.
  ASSERT_TRUE(
      eventually([this] { return !shell_->events_named("recording-stop-complete").empty(); }, kRecordingTaskWait));
  EXPECT_EQ(state(), "idle");
}

// Sends starts that are refused before any task exists, and checks after each that the owner has
// not left its idle phase.
TEST_F(RecordingRoadRoutesTest, RefusedStartsLeaveTheOwnerAtRest) {
  // With nothing to stop, a plain stop is a success that reports "idle". A stop that names a
  // session is a conflict instead, because that session is not the current one.
  EXPECT_EQ(stop().message.body(),
            R"({"state":"idle","active_meeting_id":null,"capture_session":null,"last_error":null})");
  EXPECT_EQ(stop("?session=cs-1b4e28ba-2fa1-4d2e-883f-0016d3cca427").message.result(), http::status::conflict);
  // The second name is refused just like an invented one, since the check asks for a listed input
  // device of that name.
  for (const char* mic : {"Nope", "Default System Audio"}) {
    auto refused = start(std::string(R"({"mic_device_name":")") + mic + "\"}");
    EXPECT_EQ(refused.message.result(), http::status::bad_request) << mic;
    EXPECT_EQ(error_message(refused), std::string("requested audio device not found: ") + mic);
    EXPECT_FALSE(session::is_recording_or_starting());
  }
  {
    // The job holds the batch-audio slot until the end of this block, so the start meets the real
    // guard and gets its message.
    auto import = config::batch_audio_slot().acquire_batch_audio_job(config::BatchAudioJob::Import);
    ASSERT_TRUE(import) << import.error();
    auto refused = start();
    EXPECT_EQ(refused.message.result(), http::status::conflict);
    EXPECT_EQ(error_message(refused), "Cannot start recording while audio import is in progress.");
    EXPECT_FALSE(session::is_recording_or_starting());
  }
  // No refusal above announced a start to the desktop either.
  EXPECT_TRUE(shell_->events_named("recording-starting").empty());
}

// If the devices cannot be listed, the name cannot be checked, and the start goes ahead instead of
// being refused. The same start comes from a remote client, whose name is then added to the title
// of the notice.
TEST_F(RecordingRoadRoutesTest, AFailedListingSkipsTheCheckAndTheRemoteClientTitlesTheNotice) {
  listing_error_ = "the sound server is gone";
  state_.remote_recording_prearmed = true;
  build();
  const auto network = provision({"read", "record"}, true);
  exec("UPDATE gateway_tokens SET client_name = 'cli' WHERE id = ?", {network.token.id});
  // start() and the stop in finish() both send token_, so the network token has to take its place.
  token_ = network.token.raw;
  auto reply = start(R"({"meeting_name":"Q1","mic_device_name":"Desk Mic"})", "192.168.1.20");
  ASSERT_EQ(reply.message.result(), http::status::ok) << reply.message.body();
  ASSERT_TRUE(started());
  // The notices come from a task of their own and may arrive after the started event. Two entries
  // mean that both "started" and "pill" are there.
  ASSERT_TRUE(eventually([this] { return shown_.all().size() >= 2; }, kRecordingTaskWait));
  EXPECT_EQ(shown_.all()[0], "started Q1 (started by cli)");
}

// The model is checked after the reply has gone out. The client gets a 200 and an id first, and
// learns of the failure from last_error in a later status.
TEST_F(RecordingRoadRoutesTest, AFailingModelCheckAnswersTheIdAndReportsLater) {
  model_error_ = "Model missing at /home/ann/models/ggml-base.bin\nDownload it in Settings";
  auto reply = start();
  ASSERT_EQ(reply.message.result(), http::status::ok) << reply.message.body();
  const std::string id = body_of(reply)["active_meeting_id"];
  EXPECT_FALSE(id.empty());
  ASSERT_TRUE(
      eventually([this] { return host_->tracked_as("recording_start_result").size() == 1; }, kRecordingTaskWait));
  // The reported reason is shortened in two ways: the home directory becomes "~", and the text
  // ends at the first line break, so the download hint is dropped.
  EXPECT_EQ(host_->tracked_as("recording_start_result")[0],
            (std::map<std::string, std::string>{{"outcome", "error"},
                                                {"reason", "Model missing at ~/models/ggml-base.bin"}}));
  // Read without waiting, which relies on the event being sent before the start result is tracked.
  ASSERT_EQ(shell_->events_named("recording-error").size(), 1u);
  EXPECT_EQ(body_of(call(http::verb::get, "/v1/recording", token_)).dump(),
            R"({"state":"idle","active_meeting_id":null,"last_error":"Model missing at ~/models/ggml-base.bin"})");
  // The failure comes before the point where indicators are shown, so the user sees no "started"
  // notice for a recording that did not begin.
  EXPECT_TRUE(shown_.all().empty());
}

TEST_F(RecordingRoadRoutesTest, AStopWhileTheStartIsSetUpIsRefused) {
  // Set before the start is sent; otherwise the task could pass the wait before the flag is seen.
  hold_start_ = true;
  ASSERT_EQ(start().message.result(), http::status::ok);
  EXPECT_EQ(state(), "starting");
  auto refused = stop();
  EXPECT_EQ(refused.message.result(), http::status::conflict);
  EXPECT_EQ(error_message(refused), "A recording start is already in progress");
  // The start must be able to finish after the refused stop, and the event below shows that the
  // refusal did it no harm.
  hold_start_ = false;
  ASSERT_TRUE(started());
}

// Starts a recording as the desktop does, by calling the start road directly. No request key is
// attached, so a stop that names a session cannot match, while a plain stop works and returns a
// null capture_session.
TEST_F(RecordingRoadRoutesTest, ADesktopRecordingStopsWithoutASessionKey) {
  session::StartCall call;
  call.devices = session::start_devices(std::string("Desk Mic"), std::nullopt);
  auto road = session::start_road();
  // Waits until the start has finished, so the recording is running afterwards and started() is
  // not needed. This start is not counted in starts_, since it did not come through the route.
  auto result = testing::run_task(shell_->runtime(), [&] { return road->start(*shell_, call); });
  ASSERT_TRUE(result) << result.error();
  const auto key = session_key();
  EXPECT_EQ(stop("?session=cs-" + key).message.result(), http::status::conflict);
  play(std::chrono::milliseconds(500));
  auto stopping = body_of(stop());
  EXPECT_EQ(stopping["state"], "stopping");
  EXPECT_EQ(stopping["capture_session"], nullptr);
}

// ---- On a PulseAudio daemon of the test's own ----------------------------------------------------------------

// The length of a WAV file in seconds; none when it cannot be read.
std::optional<double> wav_secs(const std::filesystem::path& wav) {
  // soxi -D prints the duration in seconds as plain text, which is parsed below.
  auto child = util::ChildGuard::spawn({"/usr/bin/soxi", "-D", wav.string()}, {.pipe_stdout = true});
  if (!child) return std::nullopt;
  auto output = std::move(*child).wait_with_output();
  // Empty output also covers a file soxi could not read. It has to be caught here because
  // std::stod throws on a string without a number.
  if (!output || output->stdout_data.empty()) return std::nullopt;
  return std::stod(output->stdout_data);
}

// A microphone "virtmic" recording "mic_sink", the default output "rec_sink"; the real device listing checks the
// named microphone and the real sound-server host records it.
class RecordingPulseRoutesTest : public RecordingRoutesTest {
 protected:
  void SetUp() override {
    // Whatever is played into mic_sink comes out of its monitor, and the remap source offers that
    // monitor as an ordinary microphone. The test can thus speak into "virtmic" with a normal
    // audio player.
    daemon_.emplace(std::vector<std::string>{"module-null-sink sink_name=rec_sink",
                                             "module-null-sink sink_name=mic_sink",
                                             "module-remap-source source_name=virtmic master=mic_sink.monitor "
                                             "source_properties=device.description=virtmic"});
    // A skip in SetUp still runs TearDown, which is why TearDown asks for a ready daemon before it
    // touches anything else.
    if (!daemon_->ready()) GTEST_SKIP() << "no private PulseAudio daemon";
    ASSERT_TRUE(daemon_->pactl({"set-default-sink", "rec_sink"}));
    ASSERT_TRUE(daemon_->pactl({"set-default-source", "virtmic"}));
    auto host = audio::capture::PulseHost::connect();
    ASSERT_TRUE(host) << host.error();
    GatewayAuthTest::SetUp();
    root_ = tmp_.path() / "recordings";
    std::filesystem::create_directories(root_);
    session::install_start_services(audio::testing::desk_start_services(std::move(*host), root_));
    session::StopRoadServices stop;
    stop.recordings_root = [this](shell::Shell&) { return root_; };
    stop.core_finalize = [] { return true; };
    // Runs on a thread of the stop, so the record is kept under the mutex that the test takes
    // before reading it.
    stop.finalize = [this](shell::Shell&, const session::StopFinalization& f) {
      std::lock_guard lock(mutex_);
      finalized_.push_back(f);
    };
    session::install_stop_road(std::move(stop), {});
    RecordingControlServices services;
    services.indicators = [] { return RecordingIndicators{}; };
    auto control = std::make_shared<RealRecordingControl>(*shell_, host_, services);
    state_.deps = std::make_shared<RealControlDeps>(*shell_, std::make_shared<database::Pool>(pool_), host_, control);
    build();
    token_ = provision({"record"}).token.raw;
  }
  void TearDown() override {
    if (daemon_ && daemon_->ready()) {
      if (session::is_recording_or_starting()) {
        // Taken before the stop is sent, so the wait is for the result of this stop and not for an
        // earlier one.
        const auto stops = host_->tracked_as("recording_stop_result").size();
        post("/v1/recording/stop", token_, "");
        eventually([&] { return host_->tracked_as("recording_stop_result").size() > stops; }, kRecordingTaskWait);
      }
      session::install_start_services({});
      session::install_stop_road({}, {});
      RecordingRoutesTest::TearDown();
    }
    // Last, because the recording and its audio host use this daemon until they have been taken
    // down.
    daemon_.reset();
  }

  std::optional<audio::testing::PrivatePulseDaemon> daemon_;
  std::filesystem::path root_;
  std::shared_ptr<testing::FakeHost> host_ = std::make_shared<testing::FakeHost>();
  std::string token_;
  std::mutex mutex_;
  std::vector<session::StopFinalization> finalized_;
};

TEST_F(RecordingPulseRoutesTest, SpokenSpeechOnTheNamedMicrophoneEndsInACompletedMeeting) {
  const auto wav = tmp_.path() / "speech.wav";
  if (!audio::testing::run_tool({"/usr/bin/espeak-ng", "-v", "en", "-s", "150", "-w", wav.string(),
                                 "Good morning everyone. Today we agree on the release date and on who writes the "
                                 "notes for the customer meeting next week."})) {
    GTEST_SKIP() << "espeak-ng is missing";
  }
  // This refusal comes from the real device list of the daemon, which knows "virtmic" but not
  // "nomic".
  auto unknown = post("/v1/recording/start", token_, R"({"mic_device_name":"nomic"})");
  EXPECT_EQ(error_message(unknown), "requested audio device not found: nomic");
  auto reply = post("/v1/recording/start", token_, R"({"mic_device_name":"virtmic","meeting_name":"Q1"})");
  ASSERT_EQ(reply.message.result(), http::status::ok) << reply.message.body();
  // Playback must not begin before the recording runs, or the first words would be missing from
  // the audio and the lengths would differ.
  ASSERT_TRUE(eventually([this] { return !shell_->events_named("recording-started").empty(); }, kRecordingTaskWait));
  auto player = util::ChildGuard::spawn({"/usr/bin/paplay", "--device=mic_sink", wav.string()}, {});
  ASSERT_TRUE(player) << player.error();
  // The player exits when the whole file has been played, so the stop that follows cuts off no
  // speech.
  auto played = player->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(played && played->exited() && played->code() == 0) << "paplay failed";
  EXPECT_EQ(body_of(post("/v1/recording/stop", token_, ""))["state"], "stopping");
  ASSERT_TRUE(
      eventually([this] { return host_->tracked_as("recording_stop_result").size() == 1; }, kRecordingTaskWait));

  std::lock_guard lock(mutex_);
  // The finalization is expected to be there already, since it happens before the stop result is
  // tracked.
  ASSERT_EQ(finalized_.size(), 1u);
  EXPECT_EQ(finalized_[0].meeting_id, body_of(reply)["active_meeting_id"]);
  EXPECT_EQ(finalized_[0].status, "completed");
  ASSERT_TRUE(finalized_[0].folder);
  auto speech_secs = wav_secs(wav);
  auto mixed_secs = audio::recording::mp4_duration_secs(*finalized_[0].folder / "audio.mp4");
  ASSERT_TRUE(speech_secs && mixed_secs);
  // One second covers the silence recorded before the player starts and after it ends, and the
  // rounding of the encoder. For 7 seconds of speech, a mix between 6 and 8 seconds passes.
  EXPECT_NEAR(*mixed_secs, *speech_secs, 1.0);
}

}  // namespace
}  // namespace corvane::gateway
