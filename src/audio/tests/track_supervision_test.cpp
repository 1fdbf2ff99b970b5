/*
 * Checks how a track failure is judged and what is then done about it. TrackSupervisor turns an
 * error and a time into a status, either restarting with a growing attempt number or failed for
 * good, and handle_runtime_error turns an error and its outcome into events, a notice and calls to
 * restart or auto-stop. Failure times are passed in, so ten minutes go by without waiting. The
 * notice limit is kept outside the shell, so tests reset it before they count notices.
 */
#include "audio/session/track_supervision.h"

#include <gtest/gtest.h>

#include "audio/session/notices.h"
#include "audio/tests/session_test_support.h"

namespace corvane::audio::session {
namespace {

using namespace std::chrono_literals;
using audio::testing::event_names;
using audio::testing::session_shell;
using Strings = std::vector<std::string>;

// Far enough from zero that a time ten minutes earlier is still positive.
const auto FIRST_FAILURE = std::chrono::steady_clock::time_point(std::chrono::hours(3));

// Failures at 0, 10, 20, 30 and 40 s use up the five restarts; the one at 60 s is still inside the
// ten minutes and fails the track.
TEST(TrackSupervisorTest, FiveRestartsInTenMinutesThenFailed) {
  TrackSupervisor mic(Track::Mic);
  const std::vector<std::uint64_t> backoffs = {500, 1000, 2000, 4000, 8000};
  for (std::uint32_t i = 0; i < 5; ++i) {
    auto status = mic.on_failure(AudioError::DeviceDisconnected, FIRST_FAILURE + i * 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(to_json(*status).dump(), R"({"track":"mic","state":"restarting","reason":"DeviceDisconnected","gap_ms":null})");
    EXPECT_EQ(mic.attempt, i + 1);
    EXPECT_EQ(restart_backoff(mic.attempt).count(), static_cast<std::int64_t>(backoffs[i]));
    EXPECT_TRUE(mic.restart_pending);
    // No restart task runs here, so the test clears the mark itself; the check in the next turn
    // then proves that on_failure set it again.
    mic.restart_pending = false;  // the reopen began
  }
  auto sixth = mic.on_failure(AudioError::StreamFailed, FIRST_FAILURE + 60s);
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->state, TrackStatusState::Failed);
  EXPECT_EQ(sixth->reason, "StreamFailed");
  EXPECT_EQ(mic.state, SupervisorState::Failed);
  // Later errors of a failed track give no status.
  EXPECT_FALSE(mic.on_failure(AudioError::StreamFailed, FIRST_FAILURE + 2000s));
  // A track that has already failed gives no second status by this way either.
  EXPECT_FALSE(mic.fail_unopened());
}

TEST(TrackSupervisorTest, OldRestartsLeaveTheBudgetAndFatalErrorsSkipIt) {
  TrackSupervisor system(Track::System);
  ASSERT_TRUE(system.on_failure(AudioError::StreamFailed, FIRST_FAILURE));
  // Exactly 600 s later the first restart no longer counts, so the attempt is 1 again and not 2,
  // and the backoff returns to 500 ms.
  auto later = system.on_failure(AudioError::StreamFailed, FIRST_FAILURE + 600s);
  EXPECT_EQ(system.attempt, 1u);
  EXPECT_EQ(restart_backoff(system.attempt), 500ms);
  EXPECT_EQ(later->state, TrackStatusState::Restarting);

  TrackSupervisor mic(Track::Mic);
  // PermissionDenied and StreamOpenTimedOut fail the track on the first error, with the whole
  // restart budget unused.
  EXPECT_EQ(mic.on_failure(AudioError::PermissionDenied, FIRST_FAILURE)->state, TrackStatusState::Failed);
  TrackSupervisor timed_out(Track::System);
  EXPECT_EQ(timed_out.on_failure(AudioError::StreamOpenTimedOut, FIRST_FAILURE)->reason, "StreamOpenTimedOut");
  EXPECT_EQ(timed_out.state, SupervisorState::Failed);

  // A track that never opened has no AudioError to name, so the reason is the fixed text
  // open_failed.
  TrackSupervisor unopened(Track::Mic);
  EXPECT_EQ(to_json(*unopened.fail_unopened()).dump(),
            R"({"track":"mic","state":"failed","reason":"open_failed","gap_ms":null})");
}

// Writes both kinds of work into one list, so their order can be compared as well. The callbacks
// capture this, so the object must outlive the services.
struct Recorded {
  Strings calls;
  RuntimeErrorServices services() {
    return {[this](Track t) { calls.push_back("restart " + std::string(track_text(t))); },
            [this] { calls.push_back("auto-stop"); }};
  }
};

TEST(RuntimeErrorTest, EachBranchGivesItsEventsNoticeAndWork) {
  struct Case {
    const char* name;
    AudioError error;
    // In the order used below: the track status, whether to auto-stop, whether to send the runtime
    // error event, and the track concerned. A track alone does not cause a restart: the failed
    // cases name System and restart nothing, while the restarting ones do.
    ErrorOutcome outcome;
    Strings events;
    Strings calls;
    std::optional<std::string> notice;  // code: severity: reason
  };
  const TrackStatus restarting{Track::Mic, TrackStatusState::Restarting, "DeviceDisconnected", std::nullopt};
  const TrackStatus failed{Track::System, TrackStatusState::Failed, "StreamFailed", std::nullopt};
  const std::vector<Case> cases = {
      {"pipeline lost", AudioError::ChannelClosed, {std::nullopt, true, true, std::nullopt},
       {"recording-runtime-error", "recording-notice"}, {"auto-stop"},
       "pipeline_lost: error: Audio processing stopped. Saving what was captured."},
      {"track restart, first", AudioError::DeviceDisconnected, {restarting, false, true, Track::Mic},
       {"recording-runtime-error"}, {"restart mic"}, std::nullopt},
      {"track restart, again", AudioError::DeviceDisconnected, {restarting, false, false, Track::Mic}, {},
       {"restart mic"}, std::nullopt},
      {"track failed, other still records", AudioError::StreamFailed, {failed, false, false, Track::System}, {}, {},
       std::nullopt},
      {"both tracks failed", AudioError::StreamFailed, {failed, true, true, Track::System},
       {"recording-runtime-error", "recording-notice"}, {"auto-stop"},
       "both_tracks_failed: error: Microphone and system audio both stopped. Saving what was captured."},
      {"session error", AudioError::BufferOverflow, {std::nullopt, false, true, std::nullopt},
       {"recording-runtime-error", "recording-notice"}, {},
       "session_audio_error: warn: Audio buffer overflow. Recording continues."},
  };
  for (const auto& c : cases) {
    // Without the reset, a notice sent by an earlier case or test could hold back the one expected
    // here.
    reset_notice_rate_limit();
    auto shell = session_shell();
    Recorded recorded;
    handle_runtime_error(*shell, recorded.services(), c.error, c.outcome);
    // Compares order too: the runtime error comes before the notice. For cases without a notice,
    // this list is also the proof that none was sent.
    EXPECT_EQ(event_names(*shell), c.events) << c.name;
    EXPECT_EQ(recorded.calls, c.calls) << c.name;
    auto notices = shell->events_named("recording-notice");
    if (c.notice) {
      ASSERT_EQ(notices.size(), 1u) << c.name;
      const auto& p = notices[0].payload;
      EXPECT_EQ(p["code"].get<std::string>() + ": " + p["severity"].get<std::string>() + ": " +
                    p["reason"].get<std::string>(),
                *c.notice)
          << c.name;
    }
    auto errors = shell->events_named("recording-runtime-error");
    // The payload is a bare JSON string with the user text, not an object as in the notice.
    if (!errors.empty()) EXPECT_EQ(errors[0].payload, util::OrderedJson(std::string(user_text(c.error)))) << c.name;
  }
}

// The second call follows at once with its third flag false, so neither the runtime error nor the
// notice is repeated.
TEST(RuntimeErrorTest, SessionErrorNoticeIsLimitedPerMinute) {
  reset_notice_rate_limit();
  auto shell = session_shell();
  Recorded recorded;
  handle_runtime_error(*shell, recorded.services(), AudioError::ProcessingFailed, {std::nullopt, false, true, std::nullopt});
  handle_runtime_error(*shell, recorded.services(), AudioError::ProcessingFailed, {std::nullopt, false, false, std::nullopt});
  EXPECT_EQ(shell->events_named("recording-runtime-error").size(), 1u);
  auto notices = shell->events_named("recording-notice");
  ASSERT_EQ(notices.size(), 1u);
  // This text asks the user to stop, unlike the buffer overflow above, whose notice says that
  // recording continues.
  EXPECT_EQ(notices[0].payload["reason"], "Audio processing failed. Stop and check what was saved.");
}

}  // namespace
}  // namespace corvane::audio::session
