/*
 * Checks that RecordingTrackSession works on the RecordingState it is given: failures reported to
 * the state show up in the session, and truth samples pushed through the session land in the
 * state's feed.
 */
#include "audio/session/recording_track_session.h"

#include <gtest/gtest.h>

namespace corvane::audio::session {
namespace {

TEST(RecordingTrackSessionTest, TracksRecoverAndTruthPushesReachTheFeed) {
  auto state = RecordingState::create();
  state->set_error_callback([](AudioError, const ErrorOutcome&) {});
  RecordingTrackSession session(state);
  EXPECT_FALSE(session.start_instant());
  state->start_recording();
  EXPECT_TRUE(session.is_recording());
  EXPECT_TRUE(session.start_instant());
  EXPECT_GT(session.started_mono_ms(), 0);

  state->report_track_error(Track::Mic, AudioError::StreamFailed);
  EXPECT_EQ(session.track_state(Track::Mic), capture::SupervisedState::Restarting);
  // Only the first call finds the track restarting and moves it to running; the second has nothing
  // to do.
  EXPECT_TRUE(session.recover_if_restarting(Track::Mic));
  EXPECT_FALSE(session.recover_if_restarting(Track::Mic));
  EXPECT_EQ(session.track_state(Track::Mic), capture::SupervisedState::Running);
  EXPECT_FALSE(session.resume_if_failed(Track::System));

  EXPECT_EQ(session.live_dropped(), state->live_dropped());
  const auto token = session.truth_claim(Track::System);
  session.truth_push(Track::System, token, std::vector<float>(100, 0.f), 100);
  // Were this push accepted, 200 samples would be queued instead of 100.
  session.truth_push(Track::System, token + 1, std::vector<float>(100, 0.f), 100);  // not the track's token
  EXPECT_EQ(state->truth_feed().queued_samples(Track::System), 100u);
  // Returns the previous value while storing the new one, so the next call returns true.
  EXPECT_FALSE(session.exchange_silence_reported(Track::Mic, true));
  EXPECT_TRUE(session.exchange_silence_reported(Track::Mic, false));
}

}  // namespace
}  // namespace corvane::audio::session
