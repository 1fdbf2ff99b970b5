// The application's recording control over a private session owner: the notice title, the stop target of a
// capture session id and the pause refusals as tables; the stop's claim of an API session (once, exactly that
// key, never a desktop session, not while a start is set up); the stop task's notice and analytics (a stop made
// a no-op by another stop shows no notice); pause and resume refusals; the meeting-delete check around the
// Settling deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <thread>

#include "audio/session/facade.h"
#include "audio/session/recording_neighbours.h"
#include "audio/session/start/start_road.h"
#include "audio/session/stop/stop_facade.h"
#include "gateway/host/real_recording_control.h"
#include "gateway/tests/fake_seam.h"
#include "gateway/tests/gateway_test_support.h"
#include "gateway/tests/poll_support.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway {
namespace {

namespace session = audio::session;
using testing::eventually;
using testing::FakeHost;
using testing::run_task;

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a plain char may hold.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// How long a condition the control's tasks make true on other threads is waited for.
constexpr std::chrono::seconds kControlTaskWait{20};

TEST(RecordingControlRules, NoticeTitleCombinesTheMeetingAndTheClient) {
  using O = std::optional<std::string>;
  EXPECT_EQ(notice_title(O("Q1"), O("cli")), O("Q1 (started by cli)"));
  EXPECT_EQ(notice_title(std::nullopt, O("cli")), O("started by cli"));
  EXPECT_EQ(notice_title(O("Q1"), std::nullopt), O("Q1"));
  // With neither name there is no title at all, rather than an empty one.
  EXPECT_EQ(notice_title(std::nullopt, std::nullopt), std::nullopt);
}

TEST(RecordingControlRules, OnlyTheCanonicalCaptureSessionIdNamesAKey) {
  const std::string key = "1b4e28ba-2fa1-4d2e-883f-0016d3cca427";
  // The prefix "cs-" has 3 characters and the key 36, which makes 39.
  EXPECT_EQ(capture_session_id(key).size(), 39u);
  auto none = stop_target(std::nullopt);
  EXPECT_EQ(none.kind, session::StopTargetKey::Kind::None);
  auto named = stop_target("cs-" + key);
  EXPECT_EQ(named.kind, session::StopTargetKey::Kind::Key);
  EXPECT_EQ(named.key, key);
  // Each entry breaks the form in one way, such as upper case, a missing prefix, braces, no
  // dashes, an empty key, a trailing space or a letter that is no hex digit. They must come out as
  // Invalid and not as None, because None stops whatever recording is current and a garbled id
  // would then stop one it does not name.
  const std::vector<std::string> unrecognised{"CS-" + key,
                                              "cs-1B4E28BA-2FA1-4D2E-883F-0016D3CCA427",
                                              key,
                                              "cs-{" + key + "}",
                                              "cs-1b4e28ba2fa14d2e883f0016d3cca427",
                                              "cs-",
                                              "",
                                              "cs-" + key + " ",
                                              "cs-1b4e28ba-2fa1-4d2e-883f-0016d3cca42g"};
  for (const auto& bad : unrecognised) {
    EXPECT_EQ(stop_target(bad).kind, session::StopTargetKey::Kind::Invalid) << bad;
  }
}

// The phrase may stand anywhere in the text, as the last entry of the list shows, and the text is
// passed on unchanged. Other texts become Internal, so an unknown failure is not presented to the
// client as a conflict of state.
TEST(RecordingControlRules, PauseRefusalsAreConflictsOnlyForTheKnownPhrases) {
  using K = RecordingControlError::Kind;
  for (const char* text : {"No recording is currently active", "Cannot pause when not recording",
                           "Cannot resume when not recording", "Recording is already paused",
                           "Recording is not paused", "state: Recording is not paused (x)"}) {
    EXPECT_EQ(pause_resume_error(text), (RecordingControlError{K::Conflict, text})) << text;
  }
  EXPECT_EQ(pause_resume_error("No recording manager found").kind, K::Internal);
  EXPECT_EQ(pause_resume_error("failed to emit recording-paused").kind, K::Internal);
}

// Wires a real session owner, start road, stop facade and control together, with stubs where they
// would reach audio, waiting or notices. Each test has its own owner, so no phase carries over to
// the next.
class RecordingControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::ShellHooks hooks;
    const auto app_data = tmp_.path() / "app";
    hooks.app_data_dir = [app_data] { return util::Result<std::filesystem::path>(app_data); };
    shell_ = shell::HeadlessShell::build(std::move(hooks)).value();
    owner_ = std::make_unique<session::SessionOwner>(false, epoch_);
    session::StartServices start;
    // Succeeds with an empty guard, so a start is not held up by anything outside the test.
    start.acquire_guard = []() -> util::Result<std::shared_ptr<void>> { return std::shared_ptr<void>(); };
    road_ = std::make_shared<session::StartRoad>(*owner_, start);
    session::StopServices stop;
    // The stop sequence: capture released, then (unless told otherwise) the stop is finished at once.
    stop.stop_sequence = [this](shell::Shell&, std::filesystem::path) -> shell::Task<util::Result<session::StopOutcome>> {
      // Declared first so that it is held through the wait loop below and on both ways out, the
      // error as well as the success.
      session::StopRelease release(*owner_);
      owner_->submit(session::command::CaptureReleased{}, std::chrono::steady_clock::now());
      ++sequences_;
      while (hold_sequence_.load()) co_await shell::sleep_for(std::chrono::milliseconds(5));
      if (sequence_error_) co_return util::fail(*sequence_error_);
      co_return session::StopOutcome::stopped();
    };
    // Returns at once, so a wait inside the stop facade costs the test no time.
    stop.wait = [](std::chrono::milliseconds) -> shell::Task<void> { co_return; };
    facade_ = std::make_shared<session::StopFacade>(*owner_, stop);

    RecordingControlServices services;
    services.owner = owner_.get();
    services.start_road = [this] { return road_; };
    services.stop_facade = [this] { return facade_; };
    // The control reads the time from now_, which moves only when a test sets it, while the
    // commands submitted to the owner carry real steady_clock times.
    services.now = [this] { return now_; };
    services.indicators = [this] {
      RecordingIndicators out;
      out.show_stopped = [this](shell::Shell&) -> shell::Task<util::Status> {
        // Counts the notices, which is how the tests tell a stop that really ended a recording
        // from a no-op or a failed one.
        ++stopped_notices_;
        co_return util::ok();
      };
      return out;
    };
    control_ = std::make_unique<RealRecordingControl>(*shell_, host_, services);
  }
  void TearDown() override {
    // Has to come before the wait: a sequence still held would never finish, and the wait would
    // run its full 20 s.
    hold_sequence_ = false;
    // The stop tasks end before the fixture they use goes.
    eventually([this] { return host_->tracked_as("recording_stop_result").size() >= stop_tasks_; }, kControlTaskWait);
    // The control was built on a reference to the shell, so it goes first.
    control_.reset();
    shell_.reset();
  }

  // The owner in Recording (capture live) through a start of `origin`; the session key.
  std::string recording(session::Origin origin) {
    auto id = road_->begin(origin, std::nullopt);
    EXPECT_TRUE(id) << id.error();
    owner_->submit(session::command::StartSucceeded{}, std::chrono::steady_clock::now());
    session::start_released(*owner_);  // as the start road does once the start is done
    // A named copy, because get_if returns a pointer into it.
    const auto state = owner_->state();
    auto* rec = std::get_if<session::phase::Recording>(&state);
    EXPECT_TRUE(rec);
    return rec ? rec->request.session_key : "";
  }
  // Runs the stop on the shell's runtime and returns its answer, which arrives before the stop
  // task has ended. Only a stopping answer is counted, as a refused or idle stop leaves no task
  // behind; TearDown waits for one result event per counted stop.
  RecordingResult<StopAck> stop(std::optional<std::string> session) {
    auto answer = run_task(shell_->runtime(), [&] { return control_->stop(session); });
    if (answer && std::holds_alternative<StopStopping>(*answer)) ++stop_tasks_;
    return answer;
  }
  // The message repeats the id exactly as the client sent it, even when it is malformed.
  static std::string mismatch(const std::string& sent) {
    return "stop targets capture session " + sent + ", which is no longer the current recording";
  }

  util::testing::TempDir tmp_{"cz-recording-control"};
  session::Instant epoch_ = std::chrono::steady_clock::now();
  session::Instant now_ = epoch_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  // Declared before the road and the facade, which are built on a reference to it: members are
  // destroyed in reverse order, so the owner outlives both.
  std::unique_ptr<session::SessionOwner> owner_;
  std::shared_ptr<session::StartRoad> road_;
  std::shared_ptr<session::StopFacade> facade_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::unique_ptr<RealRecordingControl> control_;
  // Atomic because the stop tasks touch these on other threads while the test thread reads or sets
  // them.
  std::atomic<int> sequences_{0}, stopped_notices_{0};
  std::atomic<bool> hold_sequence_{false};
  std::optional<std::string> sequence_error_;
  std::size_t stop_tasks_ = 0;
};

TEST_F(RecordingControlTest, AnApiSessionIsClaimedOnceAndOnlyByItsExactId) {
  using K = RecordingControlError::Kind;
  const auto key = recording(session::Origin::Api);
  // Two ids that differ only in case, one with an empty key and one well-formed id of another
  // session. All get the same conflict, so the answer does not tell a malformed id from an
  // outdated one.
  for (const std::string& other : {"CS-" + key, "cs-" + upper(key), std::string("cs-"),
                                   std::string("cs-00000000-0000-4000-8000-000000000000")}) {
    EXPECT_EQ(stop(other).error(), (RecordingControlError{K::Conflict, mismatch(other)})) << other;
  }
  EXPECT_EQ(owner_->phase_at(now_), session::PhaseCode::Recording) << "a refused stop stops nothing";

  // Holds the first stop open, so that the calls below meet a stop in progress and not a finished
  // one.
  hold_sequence_ = true;
  auto first = stop("cs-" + key);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<StopStopping>(*first).session, "cs-" + key);
  // The same exact id is refused now, although the recording it names is still being stopped: the
  // first call used up the claim.
  EXPECT_EQ(stop("cs-" + key).error().text, mismatch("cs-" + key));
  // Waits until the first task is inside the sequence. Without this the second task could get
  // there first and the two would swap roles.
  ASSERT_TRUE(eventually([this] { return sequences_.load() == 1; }, kControlTaskWait));
  // The stop under way: a further stop without a session answers stopping, claims nothing, and its task is a
  // no-op that shows no notice.
  auto again = stop(std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<StopStopping>(*again).session, std::nullopt);
  // The first task is still held, so this single result must be that of the second one, and the
  // zero notices below belong to it.
  ASSERT_TRUE(eventually([this] { return host_->tracked_as("recording_stop_result").size() == 1; }, kControlTaskWait));
  EXPECT_EQ(stopped_notices_.load(), 0);
  hold_sequence_ = false;
  ASSERT_TRUE(eventually([this] { return host_->tracked_as("recording_stop_result").size() == 2; }, kControlTaskWait));
  const std::map<std::string, std::string> ok{{"outcome", "ok"}, {"still_recording", "false"}};
  // Both tasks report the same success, so the events alone do not show which one did the work;
  // the counts below do: two results, one notice, one sequence.
  EXPECT_EQ(host_->tracked_as("recording_stop_result"), (std::vector{ok, ok}));
  EXPECT_EQ(stopped_notices_.load(), 1);
  EXPECT_EQ(sequences_.load(), 1);
}

TEST_F(RecordingControlTest, DesktopSessionsAndIdleOwnersHandOutNoKey) {
  EXPECT_TRUE(std::holds_alternative<StopIdle>(*stop(std::nullopt)));
  const std::string any = "cs-1b4e28ba-2fa1-4d2e-883f-0016d3cca427";
  // An idle owner answers a stop without an id as idle, but a stop that names a session as a
  // conflict, since that session is not the current one.
  EXPECT_EQ(stop(any).error().text, mismatch(any));

  const auto key = recording(session::Origin::MainWindow);
  // Even the correct key is refused for a session started in the main window.
  EXPECT_EQ(stop("cs-" + key).error().text, mismatch("cs-" + key));
  // A stop without an id does work on a desktop session, but the answer leaves the session out, so
  // the client does not learn its key.
  auto stopped = stop(std::nullopt);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(std::get<StopStopping>(*stopped).session, std::nullopt);
}

TEST_F(RecordingControlTest, AStopWhileTheStartIsSetUpIsRefused) {
  // Begins without reporting success, so the start stays in its set-up phase.
  ASSERT_TRUE(road_->begin(session::Origin::Api, std::nullopt));
  EXPECT_EQ(stop(std::nullopt).error().kind, RecordingControlError::Kind::StartInProgress);
  // The id is malformed, yet the answer is StartInProgress and not Conflict: the start is checked
  // before the target.
  EXPECT_EQ(stop("cs-x").error().kind, RecordingControlError::Kind::StartInProgress);
  EXPECT_EQ(sequences_.load(), 0);
}

TEST_F(RecordingControlTest, AFailedStopIsReportedWithItsFirstLineAndNoNotice) {
  recording(session::Origin::Api);
  // Set before the stop is requested, so the task sees it when it reads the value.
  sequence_error_ = "disk full writing /home/ann/recordings/Q1/audio.mp4\nsecond line";
  // The request itself succeeds, because it is answered before the sequence has failed. The
  // failure appears only in the tracked event.
  ASSERT_TRUE(stop(std::nullopt));
  ASSERT_TRUE(eventually([this] { return host_->tracked_as("recording_stop_result").size() == 1; }, kControlTaskWait));
  // The reason is a fixed prefix plus the first line of the error, with the home directory
  // shortened to "~", so the user name in the path does not reach analytics.
  const std::map<std::string, std::string> failed{
      {"outcome", "error"}, {"reason", "Failed to stop recording: disk full writing ~/recordings/Q1/audio.mp4"},
      {"still_recording", "false"}};
  EXPECT_EQ(host_->tracked_as("recording_stop_result")[0], failed);
  EXPECT_EQ(stopped_notices_.load(), 0);
}

TEST_F(RecordingControlTest, PauseWithoutARecordingOrItsManagerIsRefused) {
  auto pause = [this] { return run_task(shell_->runtime(), [&] { return control_->pause(); }); };
  auto resume = [this] { return run_task(shell_->runtime(), [&] { return control_->resume(); }); };
  EXPECT_EQ(pause().error(), (RecordingControlError{RecordingControlError::Kind::Conflict,
                                                    "No recording is currently active"}));
  EXPECT_EQ(resume().error().kind, RecordingControlError::Kind::Conflict);
  // With a recording running, the check for one passes and the next check, for its manager,
  // refuses. That is an internal fault and not a conflict the client could resolve.
  recording(session::Origin::Api);  // capture live, but no recording manager in the slot
  EXPECT_EQ(pause().error(), (RecordingControlError{RecordingControlError::Kind::Internal,
                                                    "No recording manager found"}));
  EXPECT_EQ(from_recording_control_error(pause().error()).kind, GatewayErrorKind::Internal);
}

TEST_F(RecordingControlTest, MeetingDeleteIsBlockedUntilTheSettlingDeadline) {
  EXPECT_FALSE(control_->blocks_meeting_delete());
  recording(session::Origin::Api);
  EXPECT_TRUE(control_->blocks_meeting_delete());
  const auto stopped_at = std::chrono::steady_clock::now();
  // The stop has begun but not finished. Deleting stays blocked, as the meeting may still be
  // written to.
  owner_->submit(session::command::Stop{session::Origin::Api}, stopped_at);
  EXPECT_TRUE(control_->blocks_meeting_delete());
  // Finishing the stop moves the owner to Settling, which carries its own deadline; the block does
  // not end with the stop.
  owner_->submit(session::command::StopFinished{}, stopped_at);
  const auto state = owner_->state();
  auto* settling = std::get_if<session::phase::Settling>(&state);
  ASSERT_TRUE(settling);
  // From here only now_ moves and no further command is sent, so the change from blocked to free
  // comes from the clock alone. Two microseconds before the deadline still blocks and one after it
  // does not; the exact instant is not tested.
  now_ = settling->deadline - std::chrono::microseconds(2);
  EXPECT_TRUE(control_->blocks_meeting_delete());
  now_ = settling->deadline + std::chrono::microseconds(1);
  EXPECT_FALSE(control_->blocks_meeting_delete());
}

// Follows one set of host calls through three bindings: none, routines that succeed, and routines
// that fail. The bindings are shared by the whole process, so the test empties them at the start
// as well as at the end.
TEST(RecordingHostNotices, TheHostAnswersTheBoundRoutinesFailuresAsInternalErrors) {
  auto shell = shell::HeadlessShell::build({}).value();
  RealHost host(*shell, nullptr);
  auto started = [&](std::optional<std::string> name) {
    return run_task(shell->runtime(), [&] { return host.notify_recording_started(name); });
  };
  auto stopped = [&] { return run_task(shell->runtime(), [&] { return host.notify_recording_stopped(); }); };
  auto pill = [&] { return run_task(shell->runtime(), [&] { return host.show_recording_overlay(); }); };

  // Nothing bound: the notices have nothing to show and succeed; there is no pill in this build.
  session::install_recording_neighbours({});
  session::install_stop_services({});
  install_recording_pill({});
  EXPECT_TRUE(started("Q1"));
  EXPECT_TRUE(stopped());
  // Unlike an unbound notice, which succeeds quietly, an unbound pill is an error, so the caller
  // learns that nothing was shown.
  EXPECT_EQ(pill().error(), GatewayError::internal("show_recording_overlay is not available yet"));

  std::vector<std::string> seen;
  session::RecordingNeighbours neighbours;
  neighbours.show_recording_started = [&](shell::Shell&, std::optional<std::string> name) -> shell::Task<util::Status> {
    // Records a missing name as "-", so the check of the list below also shows that an absent name
    // arrives as absent and not as an empty text.
    seen.push_back(name.value_or("-"));
    if (name == "bad") co_return util::fail("Failed to show notification: no bus");
    co_return util::ok();  // as the routine answers when the settings switch the notice off
  };
  session::install_recording_neighbours(neighbours);
  session::StopServices stop;
  stop.show_recording_stopped_notification = [](shell::Shell&) -> shell::Task<util::Status> {
    co_return util::fail("Failed to show notification: no bus");
  };
  session::install_stop_services(stop);
  int pills = 0;
  install_recording_pill([&](shell::Shell&) -> shell::Task<util::Status> {
    ++pills;
    co_return util::ok();
  });

  EXPECT_TRUE(started("Q1"));
  EXPECT_TRUE(started(std::nullopt));
  auto failed = started("bad");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), GatewayError::internal("Failed to show notification: no bus"));
  // An internal error reaches the HTTP client as status 500.
  EXPECT_EQ(to_response(failed.error()).message.result(), http::status::internal_server_error);
  EXPECT_EQ(seen, (std::vector<std::string>{"Q1", "-", "bad"}));
  EXPECT_EQ(stopped().error().kind, GatewayErrorKind::Internal);
  EXPECT_TRUE(pill());
  // The second call must reach the routine too: the host does not remember that the pill was
  // shown.
  EXPECT_TRUE(pill());
  EXPECT_EQ(pills, 2);

  // The bound routines hold references to the local list and counter, so they have to be removed
  // before these go out of scope.
  session::install_recording_neighbours({});
  session::install_stop_services({});
  install_recording_pill({});
}

}  // namespace
}  // namespace corvane::gateway
