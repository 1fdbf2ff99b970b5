/*
 * Runs restart_track to its end on a headless shell, with recording callbacks in place of real
 * devices and real waits. RestartFixture puts one track of a started recording into the
 * failed-and-waiting state, and services() hands out callbacks that read their answers from the
 * fixture's fields and write what happened back into them. A test changes those fields first, runs
 * the task, then compares waits, swaps, fallbacks, errors and log lines. MIC_SWAP_IN_PROGRESS
 * lives outside the fixture and is shared by the tests, so its value has to be put back between
 * them.
 */
#include "audio/session/track_restart.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <mutex>

#include "audio/tests/session_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::session {
namespace {

using namespace std::chrono_literals;
using devices::AudioDevice;

// Records every wait and lets a hook act on it; never sleeps.
struct FakeSleeper {
  // Held by shared_ptr so that the sleeper given to the task and the test look at the same list.
  std::shared_ptr<std::vector<std::chrono::milliseconds>> waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
  // The inner function starts empty, which means no action. A test assigns through the pointer, so
  // a hook set after sleeper() was called is still seen.
  std::shared_ptr<std::function<void(std::chrono::milliseconds)>> on_wait =
      std::make_shared<std::function<void(std::chrono::milliseconds)>>();
  TaskSleeper sleeper() const {
    // Copies the pointers instead of capturing this: the returned sleeper stays valid without the
    // FakeSleeper it came from.
    auto w = waits;
    auto hook = on_wait;
    return [w, hook](std::chrono::milliseconds d) -> shell::Task<void> {
      w->push_back(d);
      if (*hook) (*hook)(d);
      co_return;
    };
  }
};

// A live recording with both devices and one admitted restart of `track`.
struct RestartFixture {
  // Answers are fields rather than arguments because the callbacks read them when called; a change
  // made after services() still counts.
  std::unique_ptr<shell::HeadlessShell> shell = testing::session_shell();
  std::shared_ptr<RecordingState> state = RecordingState::create();
  std::vector<AudioError> errors;
  FakeSleeper sleeper;
  bool live = true;
  std::deque<util::Result<void>> swaps;  // answers of do_mic_swap, in order (then success)
  std::vector<std::string> swapped_to;
  std::vector<std::string> fallbacks;
  FallbackResult fallback_result = FallbackResult::Switched;
  SystemOpenOutcome open_outcome;
  util::Result<void> install_result;
  int installs = 0;
  int stops = 0;

  // Leaves the track with a pending restart on its first attempt, which is why the tests see a
  // backoff of 500 ms.
  explicit RestartFixture(Track track) {
    // The flag is global, so a value left by an earlier test would make a mic restart give way
    // here.
    MIC_SWAP_IN_PROGRESS.store(false);
    state->set_microphone_device(
        std::make_shared<AudioDevice>(AudioDevice{"USB Mic", devices::DeviceType::Input, "usb"}));
    state->set_system_device(
        std::make_shared<AudioDevice>(AudioDevice{"Speakers", devices::DeviceType::Output, "spk"}));
    state->set_error_callback([this](AudioError e, const ErrorOutcome&) { errors.push_back(e); });
    state->start_recording();
    // The failure has to follow start_recording and the error callback; it admits the restart that
    // the test then runs by hand.
    state->report_track_error(track, AudioError::StreamFailed);
    // Drops the error of the failure just reported, so that errors holds what the restart itself
    // reports.
    errors.clear();
    // Any non-null pointer serves as an opened stream; nothing reads the 7.
    open_outcome.stream = std::make_shared<int>(7);
  }

  // Apart from the sleeper and the stateless take_stream, the callbacks capture this, so the
  // fixture must outlive the services and must not be moved.
  RestartServices services() {
    RestartServices s;
    s.current_state = [this] { return state; };
    s.mic.capture_live = [this] { return live; };
    s.mic.sleep = sleeper.sleeper();
    s.mic.emitter = shell.get();
    s.mic.do_mic_swap = [this](std::string device) -> shell::Task<util::Result<void>> {
      swapped_to.push_back(device);
      // An empty queue means success, so a test queues just the failures it wants.
      if (swaps.empty()) co_return util::Result<void>{};
      auto answer = swaps.front();
      swaps.pop_front();
      co_return answer;
    };
    s.fallback = [this](std::string device, std::shared_ptr<RecordingState>) -> shell::Task<FallbackResult> {
      fallbacks.push_back(device);
      co_return fallback_result;
    };
    s.system.take_stream = [] { return util::Result<OpaqueStream>(std::make_shared<int>(1)); };
    s.system.stop_stream = [this](OpaqueStream) -> shell::Task<void> {
      ++stops;
      co_return;
    };
    s.system.open_bounded = [this]() -> shell::Task<SystemOpenOutcome> { co_return open_outcome; };
    s.system.install = [this](OpaqueStream) {
      // Counts successful installs: with a failing install_result the callback still runs but the
      // count stays at 0.
      if (install_result) ++installs;
      return install_result;
    };
    return s;
  }

  // The task gets a weak pointer, while the fixture keeps the recording alive through state. The
  // bool carries no meaning; it gives run_task a value to return.
  void run(Track track) {
    auto s = services();
    std::weak_ptr<RecordingState> weak = state;
    testing::run_task<bool>(*shell, [s, track, weak]() -> shell::Task<bool> {
      co_await restart_track(s, track, weak);
      co_return true;
    });
  }
};

// The wait is 500 ms doubled attempt - 1 times: attempt 3 gives 500 * 4 = 2000 ms, and attempt 5
// reaches the limit of 8000 ms. Attempt 0 counts as 1. The values 64 and the 32-bit maximum show
// that a huge attempt neither wraps nor overruns a shift.
TEST(TrackRestart, BackoffDoublesFromHalfASecondUpToEight) {
  const std::pair<std::uint32_t, std::chrono::milliseconds> table[] = {
      {0, 500ms}, {1, 500ms}, {2, 1000ms}, {3, 2000ms}, {4, 4000ms},
      {5, 8000ms}, {9, 8000ms}, {64, 8000ms}, {std::numeric_limits<std::uint32_t>::max(), 8000ms},
  };
  for (const auto& [attempt, wait] : table) EXPECT_EQ(restart_backoff(attempt), wait) << attempt;
}

TEST(TrackRestart, WaitsUntilTheRecordingIsCurrentThenBacksOffAndReopensTheMic) {
  RestartFixture f(Track::Mic);
  util::testing::LogCapture logs;
  auto services = f.services();
  int asks = 0;
  // The first three asks return null and cost a 50 ms wait apiece; the fourth returns the
  // recording, and the 500 ms backoff starts after that.
  services.current_state = [&]() -> std::shared_ptr<RecordingState> { return ++asks < 4 ? nullptr : f.state; };
  std::weak_ptr<RecordingState> weak = f.state;
  testing::run_task<bool>(*f.shell, [services, weak]() -> shell::Task<bool> {
    co_await restart_track(services, Track::Mic, weak);
    co_return true;
  });
  EXPECT_EQ(*f.sleeper.waits, (std::vector<std::chrono::milliseconds>{50ms, 50ms, 50ms, 500ms}));
  EXPECT_EQ(f.swapped_to, std::vector<std::string>{"USB Mic"});
  EXPECT_FALSE(f.state->track_restart_pending(Track::Mic));
  EXPECT_FALSE(MIC_SWAP_IN_PROGRESS.load());
  EXPECT_EQ(logs.count_containing("[TRACK] mic reopened; waiting for its first packet"), 1u);
}

TEST(TrackRestart, ARecordingThatStopsBeforeItIsCurrentEndsTheTaskCleanly) {
  RestartFixture f(Track::Mic);
  auto services = f.services();
  services.current_state = [] { return nullptr; };
  // Stopped before the task runs, so the loop that waits for the recording to become current ends
  // without a single wait. The pending mark is cleared all the same.
  f.state->stop_recording();
  std::weak_ptr<RecordingState> weak = f.state;
  testing::run_task<bool>(*f.shell, [services, weak]() -> shell::Task<bool> {
    co_await restart_track(services, Track::Mic, weak);
    co_return true;
  });
  EXPECT_TRUE(f.sleeper.waits->empty());
  EXPECT_TRUE(f.swapped_to.empty());
  EXPECT_FALSE(f.state->track_restart_pending(Track::Mic));
}

TEST(TrackRestart, WaitsWhileAsleepInQuarterSecondSteps) {
  RestartFixture f(Track::System);
  ASSERT_EQ(f.state->enter_sleep(std::chrono::system_clock::now()), SleepEntry::Paused);
  int asleep_polls = 0;
  *f.sleeper.on_wait = [&](std::chrono::milliseconds d) {
    // Comparing with the poll interval skips the 500 ms backoff, which comes first. The third 250
    // ms poll wakes the recording, so the list ends there and the reopen goes on.
    if (d == RESTART_ASLEEP_POLL && ++asleep_polls == 3) f.state->clear_sleep();
  };
  f.run(Track::System);
  EXPECT_EQ(*f.sleeper.waits, (std::vector<std::chrono::milliseconds>{500ms, 250ms, 250ms, 250ms}));
  EXPECT_EQ(f.installs, 1);
  EXPECT_EQ(f.stops, 1);
}

// Giving way is not a failure: no swap, no error and no track log line, and the flag stays set
// because its owner has to clear it.
TEST(TrackRestart, AMicRestartGivesWayToASwapInProgress) {
  RestartFixture f(Track::Mic);
  MIC_SWAP_IN_PROGRESS.store(true);
  util::testing::LogCapture logs;
  f.run(Track::Mic);
  EXPECT_TRUE(f.swapped_to.empty());
  EXPECT_TRUE(MIC_SWAP_IN_PROGRESS.load());  // still the other swap's
  EXPECT_EQ(logs.count_containing("[TRACK]"), 0u);
  EXPECT_TRUE(f.errors.empty());
  MIC_SWAP_IN_PROGRESS.store(false);
}

// Switched and AlreadyMoved both leave the mic on a working input, so nothing is reported. Skipped
// and Failed leave it without one, and the first error, "device vanished", is then logged and
// reported as StreamFailed.
TEST(TrackRestart, AFailedMicReopenRunsTheFallback) {
  struct Case {
    FallbackResult fallback;
    bool reported;
  };
  for (auto c : {Case{FallbackResult::Switched, false}, Case{FallbackResult::AlreadyMoved, false},
                 Case{FallbackResult::Skipped, true}, Case{FallbackResult::Failed, true}}) {
    RestartFixture f(Track::Mic);
    f.swaps.push_back(util::fail("device vanished"));
    f.fallback_result = c.fallback;
    util::testing::LogCapture logs;
    f.run(Track::Mic);
    EXPECT_EQ(f.fallbacks, std::vector<std::string>{"USB Mic"});
    EXPECT_EQ(logs.count_containing("falling back to the default input"), 1u);
    EXPECT_EQ(logs.count_containing("[TRACK] mic reopen failed: device vanished"), c.reported ? 1u : 0u);
    EXPECT_EQ(f.errors, c.reported ? std::vector<AudioError>{AudioError::StreamFailed} : std::vector<AudioError>{});
  }
}

TEST(TrackRestart, AHangingSystemOpenFailsTheTrack) {
  RestartFixture f(Track::System);
  // A null stream with the second field true is the answer of an open that ran out of time. It
  // comes at once, so the test does not take the 5 s named in the log.
  f.open_outcome = SystemOpenOutcome{nullptr, true, {}};
  util::testing::LogCapture logs;
  f.run(Track::System);
  EXPECT_EQ(logs.count_containing("[TRACK] system open did not finish in 5 s: failing the track"), 1u);
  EXPECT_EQ(logs.count_containing("[TRACK] system reopen failed: system open did not finish in 5 s"), 1u);
  // The time-out fails the track at once; the StreamFailed that follows finds it failed already.
  EXPECT_EQ(f.errors, std::vector<AudioError>{AudioError::StreamOpenTimedOut});
  EXPECT_EQ(logs.count_containing("already failed or waiting for its reopen: StreamFailed"), 1u);
  EXPECT_EQ(f.state->track_state(Track::System).first, static_cast<std::uint32_t>(SupervisorState::Failed));
  // The in-progress mark must be cleared on the time-out path too, not just after a successful
  // reopen.
  EXPECT_FALSE(f.state->system_reopen_in_progress.load());
}

TEST(TrackRestart, ASystemReopenThatMeetsAStoppedRecordingInstallsNothing) {
  for (std::string error : {"Recording manager gone during the system reopen", "Recording changed during hot-swap"}) {
    RestartFixture f(Track::System);
    // The open succeeds and the install refuses, with either of two messages; both end in the same
    // report.
    f.install_result = util::fail(error);
    util::testing::LogCapture logs;
    f.run(Track::System);
    EXPECT_EQ(f.installs, 0);
    EXPECT_EQ(logs.count_containing("[TRACK] system reopen failed: " + error), 1u);
    EXPECT_EQ(f.errors, std::vector<AudioError>{AudioError::StreamFailed});
  }
}

// The restart returns before it touches the old stream, hence no stop. Unlike the stopped
// recording above, the pending mark stays set.
TEST(TrackRestart, NothingIsReopenedWhenCaptureIsNoLongerLive) {
  RestartFixture f(Track::System);
  f.live = false;
  f.run(Track::System);
  EXPECT_EQ(f.stops, 0);
  EXPECT_TRUE(f.state->track_restart_pending(Track::System));
}

}  // namespace
}  // namespace corvane::audio::session
