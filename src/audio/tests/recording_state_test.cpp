/*
 * Drives a RecordingState through start, pause, sleep, errors and stop, with time in the test's
 * hands. Most tests pass FakeClock::clock() to create and let Reports collect what the callbacks
 * deliver, so results can be checked right after each call. When both tracks have failed but one
 * delivered lately, the state hands a re-check to the clock, which queues it in rechecks until the
 * test runs it. One test uses the real thread instead. The clock's functions point back into
 * FakeClock, so it is declared before the state and outlives it.
 */
#include "audio/session/recording_state.h"

#include <gtest/gtest.h>

#include <future>

#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::session {
namespace {

using namespace std::chrono_literals;
using util::LogLevel;

// A hand-driven clock: the re-check's sleeps advance it and may run a step (a wake, a delivery) on the way.
struct FakeClock {
  std::chrono::steady_clock::time_point mono{std::chrono::hours(5)};
  // Milliseconds behind started_mono_ms and last_delivery_ms. It starts far above zero because a
  // delivery time of 0 means never, and because tests subtract from this unsigned value: 100'000 -
  // 3000 gives 97'000 and does not wrap.
  std::uint64_t metrics = 100'000;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep;
  std::vector<std::function<void()>> rechecks;  // started re-checks, run by hand

  // Moves both counters by the same amount, so durations and delivery ages agree. The wall clock
  // stays fixed at 1000 s; the sleep tests pass their own wall times.
  void advance(std::chrono::milliseconds d) {
    mono += d;
    metrics += static_cast<std::uint64_t>(d.count());
  }
  StateClock clock() {
    return StateClock{[this] { return mono; }, [] { return std::chrono::system_clock::time_point(1000s); },
                      [this] { return metrics; },
                      [this](std::chrono::milliseconds d) {
                        // The order matters to the hooks: on_sleep runs with this sleep already
                        // listed and the time already moved, so a hook that sees three entries is
                        // running inside the third sleep.
                        sleeps.push_back(d);
                        advance(d);
                        if (on_sleep) on_sleep();
                      },
                      [this](std::function<void()> run) -> util::Result<void> {
                        // Only queues the re-check and reports it as started; nothing runs until
                        // the test calls the entry.
                        rechecks.push_back(std::move(run));
                        return {};
                      }};
  }
};

// The installed callbacks hold a pointer to this object, so it must stay in place as long as the
// state may report.
struct Reports {
  std::vector<std::pair<AudioError, ErrorOutcome>> errors;
  std::vector<TrackStatus> statuses;
  void install(RecordingState& state) {
    state.set_error_callback([this](AudioError e, const ErrorOutcome& o) { errors.emplace_back(e, o); });
    state.set_track_status_callback([this](const TrackStatus& s) { statuses.push_back(s); });
  }
};

AudioChunk chunk_of(std::size_t samples) {
  AudioChunk chunk;
  chunk.data.assign(samples, 0.5f);
  return chunk;
}

TEST(RecordingStateTest, ChunksGoToTheSenderButNotWhilePausedAndTheStopClosesTheChannel) {
  FakeClock fake;
  auto state = RecordingState::create(fake.clock());
  // The missing sender is reported even though the recording has not started either.
  EXPECT_EQ(state->send_audio_chunk(chunk_of(4)).error(), "Audio pipeline not ready - no sender available");

  auto [sender, receiver] = make_chunk_channel();
  state->set_audio_sender(std::move(sender));
  state->start_recording();
  ASSERT_TRUE(state->send_audio_chunk(chunk_of(4)));
  EXPECT_EQ(state->get_stats().chunks_sent, 1u);
  EXPECT_EQ(state->chunk_queue_depth(), 1u);

  ASSERT_TRUE(state->pause_recording());
  EXPECT_EQ(state->pause_recording().error(), "Recording is already paused");
  EXPECT_TRUE(state->send_audio_chunk(chunk_of(4)));  // dropped, still a success
  // Still 1: a chunk dropped by the pause returns success but is not counted.
  EXPECT_EQ(state->get_stats().chunks_sent, 1u);
  ASSERT_TRUE(state->resume_recording());
  EXPECT_EQ(state->resume_recording().error(), "Recording is not paused");
  ASSERT_TRUE(state->send_audio_chunk(flush_marker()));

  state->stop_recording();
  state->stop_recording();  // harmless
  EXPECT_FALSE(state->is_recording());
  EXPECT_EQ(state->pause_recording().error(), "Cannot pause when not recording");
  EXPECT_EQ(state->resume_recording().error(), "Cannot resume when not recording");
  // The receiver drains what was sent, then sees the end.
  EXPECT_EQ(receiver.blocking_receive()->data.size(), 4u);
  // The marker comes directly after the first chunk, which shows that the chunk sent while paused
  // never entered the channel.
  auto marker = receiver.blocking_receive();
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->is_flush());
  EXPECT_EQ(marker->sample_rate, 16000u);
  // An empty result is the end of the channel. It comes only after both queued items, so the stop
  // closes the channel without discarding them.
  EXPECT_FALSE(receiver.blocking_receive());
}

TEST(RecordingStateTest, ASendFailsOnceTheReceiverIsGone) {
  auto state = RecordingState::create();
  {
    auto [sender, receiver] = make_chunk_channel();
    // The sender moves into the state while the receiver dies at the end of this block, which
    // leaves the state holding a sender nobody reads from.
    state->set_audio_sender(std::move(sender));
  }
  state->start_recording();
  EXPECT_EQ(state->send_audio_chunk(chunk_of(1)).error(), "Failed to send audio chunk");
  EXPECT_EQ(state->get_stats().chunks_sent, 0u);
}

// The timeline is 4 s recording, 3 s paused and 3 s recording: 10 s in total, 3 s paused, 7 s
// active.
TEST(RecordingStateTest, ActiveDurationLeavesOutPausesAndTheFirstFreezeHolds) {
  FakeClock fake;
  auto state = RecordingState::create(fake.clock());
  EXPECT_FALSE(state->get_active_recording_duration());
  state->start_recording();
  fake.advance(4s);
  ASSERT_TRUE(state->pause_recording());
  // Now 6 s have passed, 2 s of them in the open pause, so the active time is 6 - 2 = 4 s before
  // the pause has even ended.
  fake.advance(2s);
  EXPECT_DOUBLE_EQ(*state->get_current_pause_duration(), 2.0);
  EXPECT_DOUBLE_EQ(*state->get_active_recording_duration(), 4.0);  // the running pause counts
  fake.advance(1s);
  ASSERT_TRUE(state->resume_recording());
  fake.advance(3s);
  EXPECT_DOUBLE_EQ(*state->get_recording_duration(), 10.0);
  EXPECT_DOUBLE_EQ(state->get_total_pause_duration(), 3.0);
  EXPECT_DOUBLE_EQ(*state->get_active_recording_duration(), 7.0);
  EXPECT_FALSE(state->get_current_pause_duration());

  state->stop_recording();
  fake.advance(5s);
  // Worked out afresh here, the active time would be 7 + 5 = 12 s. The stored pair must keep the
  // values of the stop, 7 s active and 3 s paused.
  state->freeze_active_duration();
  EXPECT_EQ(state->active_duration_at_stop(), std::make_pair(7.0, 3.0));
  EXPECT_EQ(state->started_mono_ms(), 100'000u);

  // After the cleanup the durations are empty again, as before the first start, while the pause
  // total goes back to zero.
  state->cleanup();
  EXPECT_FALSE(state->get_recording_duration());
  EXPECT_FALSE(state->active_duration_at_stop());
  EXPECT_EQ(state->get_total_pause_duration(), 0.0);
}

TEST(RecordingStateTest, SleepPausesUnlessTheUserDidAndReplaysDeferredErrorsAtTheWake) {
  FakeClock fake;
  auto state = RecordingState::create(fake.clock());
  Reports reports;
  reports.install(*state);
  const auto at = std::chrono::system_clock::time_point(100s);
  EXPECT_EQ(state->enter_sleep(at), SleepEntry::NotRecording);
  state->start_recording();
  state->sleep_pause.store(false);
  // With sleep_pause off the state is not marked asleep, so no leave_sleep has to follow.
  EXPECT_EQ(state->enter_sleep(at), SleepEntry::Off);
  EXPECT_FALSE(state->is_asleep());
  state->sleep_pause.store(true);

  // Paused by the sleep: still paused after the wake, and the errors that came meanwhile are replayed.
  state->track_activity(Track::System).last_delivery_ms.store(5);
  EXPECT_EQ(state->enter_sleep(at), SleepEntry::Paused);
  EXPECT_EQ(state->enter_sleep(at), SleepEntry::AlreadyAsleep);
  // Errors during sleep are held back, one per track. Mic reports twice here but is replayed once,
  // so the wake yields two errors from three reports.
  state->report_track_error(Track::Mic, AudioError::PermissionDenied);
  state->report_track_error(Track::Mic, AudioError::StreamFailed);  // never replaces PermissionDenied
  state->report_track_error(Track::System, AudioError::StreamOpenTimedOut);
  EXPECT_TRUE(reports.errors.empty());
  // The replay happens inside this call, so the reports can be checked as soon as it returns. The
  // 30 s slept come from the two wall times passed in, not from the fake clock.
  auto wake = state->leave_sleep(at + 30s);
  ASSERT_TRUE(wake);
  EXPECT_TRUE(wake->still_paused);
  EXPECT_EQ(wake->slept, 30s);
  EXPECT_EQ(wake->failed_tracks, (std::vector<Track>{Track::Mic, Track::System}));
  ASSERT_EQ(reports.errors.size(), 2u);
  EXPECT_EQ(reports.errors[0].first, AudioError::PermissionDenied);
  EXPECT_EQ(reports.errors[1].first, AudioError::StreamFailed);  // a timed-out open comes back as a stream failure
  EXPECT_EQ(state->wake_count(), 1u);
  // The stamp of 5 would look nearly 100 s old. The wake moves it to the present, so the silence
  // of the sleep does not count as a stalled stream.
  EXPECT_EQ(state->track_activity(Track::System).last_delivery_ms.load(), fake.metrics);
  EXPECT_EQ(state->track_activity(Track::Mic).last_delivery_ms.load(), 0u);  // never delivered stays never
  // A wake without a sleep before it returns nothing, so a repeated wake signal replays no errors.
  EXPECT_FALSE(state->leave_sleep(at + 40s));

  // Paused by the user: the sleep keeps that pause and the wake does not claim it.
  ASSERT_TRUE(state->resume_recording());
  ASSERT_TRUE(state->pause_recording());
  EXPECT_EQ(state->enter_sleep(at), SleepEntry::KeptUserPause);
  // still_paused says that the sleep made the pause, not that there is one: it is false here
  // although the recording is still paused, as the next line checks.
  EXPECT_FALSE(state->leave_sleep(at + 5s)->still_paused);
  EXPECT_TRUE(state->is_paused());
}

TEST(RecordingStateTest, BothTracksFailedStopsAtOnceUnlessTheOtherDeliveredRecently) {
  struct Case {
    const char* name;
    std::uint64_t other_delivered_ago_ms;  // 0: never
    bool stops;
  };
  // At metrics 100'000 the rows give System a stamp of 0, 97'000 and 99'000. An age of 3000 ms
  // already counts as silent and 1000 ms as live, so the limit lies between them.
  for (const Case c : {Case{"never delivered", 0, true}, Case{"delivered 3 s ago", 3000, true},
                       Case{"delivered 1 s ago", 1000, false}}) {
    FakeClock fake;
    auto state = RecordingState::create(fake.clock());
    Reports reports;
    reports.install(*state);
    state->start_recording();
    state->report_track_error(Track::System, AudioError::PermissionDenied);
    if (c.other_delivered_ago_ms > 0) {
      // Stored after System has failed: a track marked as failed can still have a stream that
      // delivers, and the second failure looks at this stamp.
      state->track_activity(Track::System).last_delivery_ms.store(fake.metrics - c.other_delivered_ago_ms);
    }
    state->report_track_error(Track::Mic, AudioError::PermissionDenied);
    // Either the recording stops at once or a re-check is queued, never both.
    EXPECT_EQ(fake.rechecks.size(), c.stops ? 0u : 1u) << c.name;
    EXPECT_TRUE(state->has_fatal_error()) << c.name;
    ASSERT_EQ(reports.errors.size(), 2u) << c.name;
    const auto& outcome = reports.errors[1].second;
    EXPECT_EQ(outcome.stop_recording, c.stops) << c.name;
    // The second error of the recording but the first on Mic: first_error goes by track.
    EXPECT_TRUE(outcome.first_error) << c.name;
    EXPECT_EQ(outcome.status->state, TrackStatusState::Failed) << c.name;
    EXPECT_EQ(reports.statuses.size(), 2u) << c.name;
    EXPECT_EQ(state->is_recording(), !c.stops) << c.name;
  }
}

TEST(RecordingStateTest, TheStallRecheckStopsWhenNothingDeliversAndWaitsForTheWake) {
  util::testing::LogCapture logs;
  FakeClock fake;
  auto state = RecordingState::create(fake.clock());
  Reports reports;
  reports.install(*state);
  state->start_recording();

  // Still delivering 3 s later: the recording goes on.
  state->report_track_error(Track::Mic, AudioError::PermissionDenied);
  // One second old, hence recent, so the second failure queues a re-check instead of stopping.
  state->track_activity(Track::Mic).last_delivery_ms.store(fake.metrics - 1000);
  state->report_track_error(Track::System, AudioError::PermissionDenied);
  ASSERT_EQ(fake.rechecks.size(), 1u);
  // Runs after the 3 s have passed: metrics is 103'000 and the stamp 102'500, so the re-check
  // finds a delivery 500 ms old and lets the recording go on.
  fake.on_sleep = [&] { state->track_activity(Track::Mic).last_delivery_ms.store(fake.metrics - 500); };
  fake.rechecks[0]();
  EXPECT_EQ(fake.sleeps, (std::vector<std::chrono::milliseconds>{3000ms}));
  EXPECT_TRUE(state->is_recording());
  EXPECT_EQ(logs.count_containing("a stream still delivers: recording continues"), 1u);

  // Asleep when it looks: it waits for the wake, then 3.25 s more, and stops when nothing delivers then.
  fake.sleeps.clear();
  // Zero also outlasts the wake, which renews the stamp only of tracks that have delivered. Any
  // other value would make Mic look live just after the wake.
  state->track_activity(Track::Mic).last_delivery_ms.store(0);
  ASSERT_EQ(state->enter_sleep(std::chrono::system_clock::time_point(10s)), SleepEntry::Paused);
  int polls = 0;
  fake.on_sleep = [&] {
    // The third sleep is the second 250 ms poll. The wake falls inside it, so the next look finds
    // the state awake and goes on to the 3250 ms wait.
    if (fake.sleeps.size() == 3 && ++polls == 1) (void)state->leave_sleep(std::chrono::system_clock::time_point(20s));
  };
  // Called directly, since no new failure has queued a re-check. The hook was replaced first
  // because the earlier one would refresh Mic's stamp on every sleep.
  RecordingState::run_stall_recheck(state, Track::System, AudioError::PermissionDenied);
  EXPECT_EQ(fake.sleeps, (std::vector<std::chrono::milliseconds>{3000ms, 250ms, 250ms, 3250ms}));
  EXPECT_FALSE(state->is_recording());
  ASSERT_FALSE(reports.errors.empty());
  EXPECT_TRUE(reports.errors.back().second.stop_recording);
  EXPECT_FALSE(reports.errors.back().second.first_error);
  EXPECT_EQ(logs.count_containing("[TRACK] both tracks failed and no stream delivers, stopping recording"), 1u);
}

TEST(RecordingStateTest, TheRecheckRunsOnItsOwnThread) {
  FakeClock fake;
  auto clock = fake.clock();
  // Only the thread is real. Its 3 s sleep merely advances the fake clock, so the test does not
  // wait for it.
  clock.spawn_recheck = nullptr;  // the real thread, sleeping on the fake clock
  auto state = RecordingState::create(clock);
  std::promise<ErrorOutcome> stopped;
  state->start_recording();
  state->report_track_error(Track::Mic, AudioError::PermissionDenied);
  state->set_error_callback([&](AudioError, const ErrorOutcome& o) {
    // Reports of a track failure carry a status and the re-check's stop does not. The filter lets
    // just the stop through, which matters because a promise throws when it is set twice.
    if (!o.status) stopped.set_value(o);
  });
  state->track_activity(Track::Mic).last_delivery_ms.store(fake.metrics - 1000);
  state->report_track_error(Track::System, AudioError::PermissionDenied);  // the mic delivered 1 s ago
  // The outcome does not depend on which thread is faster: a re-check that looks before this store
  // sees 99'000 against 103'000, 4 s old and just as silent.
  state->track_activity(Track::Mic).last_delivery_ms.store(1);             // ... and then stopped
  auto outcome = stopped.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(outcome.get().stop_recording);
  // Read straight after the callback's signal, so the state has to stop before it reports.
  EXPECT_FALSE(state->is_recording());
}

TEST(RecordingStateTest, FeedFailureStopsOnceWithoutATruthWriterAndIsASessionErrorWithOne) {
  auto state = RecordingState::create();
  Reports reports;
  reports.install(*state);
  state->start_recording();
  state->report_feed_failure(AudioError::ProcessingFailed);
  // The first failure has already stopped the recording, so this one adds no report.
  state->report_feed_failure(AudioError::ProcessingFailed);
  ASSERT_EQ(reports.errors.size(), 1u);
  EXPECT_TRUE(reports.errors[0].second.stop_recording);
  // The feed serves both tracks, so its failure names neither.
  EXPECT_FALSE(reports.errors[0].second.track);
  EXPECT_FALSE(state->is_recording());

  auto kept = RecordingState::create();
  Reports kept_reports;
  kept_reports.install(*kept);
  kept->start_recording();
  util::testing::TempDir truth("cz-truth");
  // With a writer attached the same failure is reported once and kept as last_error, but the
  // recording goes on.
  ASSERT_TRUE(kept->truth_feed().attach(truth.path()));
  kept->report_feed_failure(AudioError::ProcessingFailed);
  kept->report_feed_failure(AudioError::ProcessingFailed);
  ASSERT_EQ(kept_reports.errors.size(), 1u);
  EXPECT_FALSE(kept_reports.errors[0].second.stop_recording);
  EXPECT_TRUE(kept->is_recording());
  EXPECT_EQ(kept->last_error(), AudioError::ProcessingFailed);
  kept->truth_feed().close();
  // The folder object is destroyed before the state, being declared later, so the writers must
  // have ended before the test leaves this scope.
  EXPECT_TRUE(kept->truth_feed().wait_writers_ended(std::chrono::seconds(5)));
}

TEST(RecordingStateTest, ARestartUnderWayCoversLaterErrorsAndTrackRestartOffOnlyLogs) {
  auto state = RecordingState::create();
  Reports reports;
  reports.install(*state);
  state->start_recording();
  state->report_track_error(Track::Mic, AudioError::StreamFailed);
  // The first number is 1 while a restart is pending and 0 for a track without one; the second
  // goes up with each restart asked for.
  EXPECT_EQ(state->track_state(Track::Mic), std::make_pair(1u, 1u));
  state->report_track_error(Track::Mic, AudioError::DeviceDisconnected);  // covered by the pending restart
  EXPECT_EQ(reports.errors.size(), 1u);
  // Once the reopening has begun, the pending restart no longer covers new errors. The next
  // failure is reported and raises the count from 1 to 2.
  state->track_reopen_started(Track::Mic);
  state->report_track_error(Track::Mic, AudioError::StreamFailed);
  EXPECT_EQ(state->track_state(Track::Mic), std::make_pair(1u, 2u));
  EXPECT_FALSE(reports.errors[1].second.first_error);

  // With restarts off an error still reaches the callback, but without a status, and the track's
  // state stays at 0.
  state->track_restart.store(false);
  state->report_track_error(Track::System, AudioError::StreamFailed);
  ASSERT_EQ(reports.errors.size(), 3u);
  EXPECT_FALSE(reports.errors[2].second.status);
  EXPECT_TRUE(reports.errors[2].second.first_error);
  EXPECT_EQ(state->track_state(Track::System).first, 0u);

  // Announced as a status only: the error count is still 3 at the end of the test.
  state->track_failed_at_start(Track::System);
  EXPECT_EQ(reports.statuses.back().reason, "open_failed");

  state->stop_recording();
  state->report_track_error(Track::Mic, AudioError::StreamFailed);  // after the stop: only logged
  EXPECT_EQ(reports.errors.size(), 3u);
}

}  // namespace
}  // namespace corvane::audio::session
