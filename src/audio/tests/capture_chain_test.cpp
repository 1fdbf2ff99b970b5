// The capture chain on the scripted host: microphone callbacks into the track rings, the track thread's
// conversion, anchors and watchdog (driven pass by pass on the host's clock), and the capture counters.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/capture/mic_callbacks.h"
#include "audio/capture/track_thread.h"
#include "audio/testing/fake_host.h"
#include "audio/testing/fake_track_session.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::capture {
namespace {

using namespace std::chrono_literals;
using testing::FakeDeviceSetup;
using testing::FakeHost;
using testing::FakeSource;
using testing::FakeTrackSession;
using Tag = AnchorEvent::Tag;

// One stream on the fake host feeding a track worker that the test drives pass by pass.
struct TrackRig {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeTrackSession> session = std::make_shared<FakeTrackSession>();
  std::shared_ptr<pipeline::LiveQueue> live;
  std::shared_ptr<std::atomic<std::uint32_t>> rate_cell;
  std::shared_ptr<TrackShared> shared;
  std::unique_ptr<TrackWorker> worker;
  std::shared_ptr<recording::CaptureCounter> counter = recording::CaptureCounter::create(1);
  // Declared last and so destroyed first: the stream is gone before the worker and the host are
  // released.
  std::unique_ptr<HostStream> stream;

  explicit TrackRig(FakeDeviceSetup setup, Track track = Track::Mic, bool play = true) {
    host->add_device(setup);
    auto rings = track_ring(setup.config.sample_rate, setup.config.channels);
    live = std::make_shared<pipeline::LiveQueue>(session->live_dropped(), pipeline::LIVE_QUEUE_BUDGET);
    rate_cell = std::make_shared<std::atomic<std::uint32_t>>(setup.config.sample_rate);
    shared = std::make_shared<TrackShared>(session, track, session->truth_claim(track));
    shared->started = true;
    // The worker reads time from the fake host, and the lambda's own shared_ptr keeps that host
    // alive as long as the worker may ask.
    worker = std::make_unique<TrackWorker>(
        std::move(rings->consumer), TrackDescription{setup.name.value_or(""), setup.config.sample_rate,
                                                     setup.config.channels, track},
        shared, live, rate_cell, [h = host] { return h->clock()->steady_now(); });
    // The callback's clock is fixed at 5, which is the first_ms value the counter test expects.
    auto data = make_data_callback(setup.config.format, std::move(rings->producer), counter, [] { return 5ull; });
    auto device = host->devices()->front();
    stream = std::move(*host->build_input_stream(device, setup.config, std::move(*data), {}));
    if (play) {
      // EXPECT and not ASSERT, because a fatal assertion returns and cannot be used in a
      // constructor.
      EXPECT_TRUE(stream->play());
    }
  }
  testing::FakeStream& control() { return *host->stream(host->devices()->front().id); }
  // Each step moves the fake clock first and then makes one worker pass, so the pass sees the
  // audio of that step. No real time is waited for. A total that is not a multiple of the step
  // rounds up: 250 ms at 100 ms makes three passes.
  void run(std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
    for (auto t = 0ms; t < total; t += step) {
      host->advance(step);
      worker->pass();
    }
  }
  std::vector<float> output() const {
    std::vector<float> out;
    for (const auto& r : session->truth()) {
      // The truth items are a variant; whatever is not a block of samples is left out.
      if (auto* s = std::get_if<std::vector<float>>(&r.item)) out.insert(out.end(), s->begin(), s->end());
    }
    return out;
  }
  std::vector<AnchorEvent> anchors(std::optional<Tag> tag = std::nullopt) const {
    std::vector<AnchorEvent> out;
    for (const auto& a : shared->anchors_copy()) {
      if (!tag || a.tag == *tag) out.push_back(a);
    }
    return out;
  }
};

FakeDeviceSetup device_setup(StreamConfig config, FakeSource source = FakeSource::tone(440.0)) {
  FakeDeviceSetup setup;
  setup.id = "dev";
  setup.name = "Desk Mic";
  setup.config = config;
  setup.source = source;
  return setup;
}

// Counts upward zero crossings, one for each cycle, and divides by the time covered. With 160000
// samples and a skip of 1600, 4356 crossings over 9.9 s give 440 Hz. The skip leaves out the
// converter's start, and s must be longer than it because the subtraction is unsigned.
double frequency_of(const std::vector<float>& s, std::size_t skip, double rate) {
  std::size_t crossings = 0;
  for (std::size_t i = skip + 1; i < s.size(); ++i) {
    if (s[i - 1] < 0.0f && s[i] >= 0.0f) ++crossings;
  }
  return static_cast<double>(crossings) * rate / static_cast<double>(s.size() - skip);
}

TEST(TrackThread, StereoI16At48kBecomes16kMonoOfTheSameTone) {
  TrackRig rig(device_setup({2, 48000, SampleFormat::I16, 480}));
  rig.run(10s);
  auto out = rig.output();
  // 10 s at 16000 samples a second; the slack allows for samples the converter still holds.
  EXPECT_NEAR(static_cast<double>(out.size()), 160000.0, 300.0);
  EXPECT_NEAR(frequency_of(out, 1600, 16000.0), 440.0, 2.0);
  EXPECT_GT(rig.live->queued_samples(), 159000u);  // the same samples went to the live queue
}

TEST(TrackThread, SixteenKilohertzMonoPassesSampleExact) {
  std::vector<float> input(16000 * 2);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.37f) * 0.3f;
  TrackRig rig(device_setup({1, 16000, SampleFormat::F32, 160}, FakeSource::from_samples(input)), Track::System);
  rig.run(2s);
  // Input already at the target rate and in mono must come through bit for bit, so any resampling,
  // gain or trip through integers would break this equality.
  EXPECT_EQ(rig.output(), input);
}

TEST(TrackThread, OneSyncPerSecondOnTheSixteenKilohertzTimeline) {
  TrackRig rig(device_setup({1, 48000, SampleFormat::F32, 480}));
  rig.run(10s);
  auto syncs = rig.anchors(Tag::Sync);
  // They fall on seconds 0 to 9. The one for second 10 would need audio past the end of the run.
  ASSERT_EQ(syncs.size(), 10u);
  for (std::size_t i = 0; i < syncs.size(); ++i) {
    EXPECT_EQ(syncs[i].frame_index, i * 48000);
    EXPECT_EQ(syncs[i].position, i * 16000);
  }
  EXPECT_EQ(rig.anchors().size(), 10u);  // nothing else on a clean stream
}

TEST(TrackThread, APauseWritesOneStartOneEndAndASyncAndKeepsTheTimelineRunning) {
  TrackRig rig(device_setup({1, 48000, SampleFormat::F32, 480}));
  rig.run(1s);
  rig.session->paused = true;
  rig.run(1s);
  rig.session->paused = false;
  rig.run(1s);
  auto starts = rig.anchors(Tag::PauseStart);
  auto ends = rig.anchors(Tag::PauseEnd);
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(starts[0].position, 16000u);
  EXPECT_EQ(ends[0].position, 32000u);  // the paused frames count on the timeline
  auto all = rig.anchors();
  auto end = std::find(all.begin(), all.end(), ends[0]);
  ASSERT_NE(end + 1, all.end());
  EXPECT_EQ((end + 1)->tag, Tag::Sync);
  // The sync right after the pause shares its host time, which ties the timeline to the clock
  // again at the moment audio resumes.
  EXPECT_EQ((end + 1)->host_time_ns, ends[0].host_time_ns);
  // Counted in device frames, so one second is 48000 here, while the anchor positions above count
  // the same second as 16000.
  EXPECT_EQ(rig.shared->paused_frames.load(), 48000u);
  EXPECT_NEAR(static_cast<double>(rig.output().size()), 32000.0, 600.0);  // paused audio is discarded
}

TEST(TrackThread, ABurstBeyondTheRingsIsOneFrameJumpGapAndASync) {
  TrackRig rig(device_setup({1, 48000, SampleFormat::F32, 480}));
  rig.run(1s);
  // 5000 buffers of 480 frames are 2.4 million frames. About 42 s cannot fit, and that loss has to
  // appear as a single gap and not as one for each lost buffer.
  rig.control().burst(5000);  // 50 s at once: the rings hold 8 s
  rig.run(1s);
  auto gaps = rig.anchors(Tag::Gap);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].cause, GapCause::FrameJump);
  auto all = rig.anchors();
  auto gap = std::find(all.begin(), all.end(), gaps[0]);
  ASSERT_NE(gap + 1, all.end());
  EXPECT_EQ((gap + 1)->tag, Tag::Sync);
  EXPECT_EQ((gap + 1)->host_time_ns, gaps[0].resume_ns);
}

TEST(TrackThread, ARateChangeRebuildsTheConverterAndIsAnchored) {
  TrackRig rig(device_setup({1, 48000, SampleFormat::F32, 480}));
  util::testing::LogCapture logs;
  rig.run(1s);
  rig.control().set_rate(44100);
  // Nothing in the rig links the device to this cell, so the test changes both. The worker learns
  // the new rate from the cell.
  rig.rate_cell->store(44100);
  rig.run(1s);
  auto changes = rig.anchors(Tag::RateChange);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].old_rate, 48000u);
  EXPECT_EQ(changes[0].new_rate, 44100u);
  EXPECT_EQ(changes[0].position, 16000u);
  EXPECT_EQ(logs.count_containing("[TRACK] mic device rate changed 48000 Hz -> 44100 Hz; resampler rebuilt"), 1u);
  // Both seconds come out at 16000 samples, whatever rate the device ran at.
  EXPECT_NEAR(static_cast<double>(rig.output().size()), 32000.0, 700.0);
}

TEST(TrackThread, UnformableCaptureTimesAnchorNothingButAudioFlows) {
  TrackRig rig(device_setup({1, 48000, SampleFormat::F32, 480}));
  rig.control().unformable_times(true);
  rig.run(2s);
  EXPECT_TRUE(rig.anchors(Tag::Sync).empty());
  EXPECT_GT(rig.output().size(), 30000u);
}

TEST(TrackWatchdog, AMicrophoneWithoutBuffersIsReportedOnce) {
  auto setup = device_setup({1, 48000, SampleFormat::F32, 480});
  setup.never_delivers = true;
  TrackRig rig(setup);
  util::testing::LogCapture logs;
  // Ends just short of the 3 s limit, so nothing may be reported yet. The 5 s that follow pass the
  // limit and must still give only one report.
  rig.run(2900ms);
  EXPECT_TRUE(rig.session->track_errors().empty());
  rig.run(5s);
  EXPECT_EQ(rig.session->track_errors(), (std::vector{std::pair(Track::Mic, AudioError::StreamFailed)}));
  EXPECT_EQ(logs.count_containing("[TRACK] mic no first packet within 3 s: reporting a track failure"), 1u);
}

TEST(TrackWatchdog, ASystemTrackThatNeverPlayedOnlyIdles) {
  auto setup = device_setup({1, 48000, SampleFormat::F32, 480});
  setup.never_delivers = true;
  {
    TrackRig rig(setup, Track::System);
    util::testing::LogCapture logs;
    rig.run(8s);
    EXPECT_TRUE(rig.session->track_errors().empty());
    EXPECT_EQ(logs.count_containing("idle until an app plays audio (not a failure)"), 1u);
  }
  TrackRig again(setup, Track::System);  // a later stream of a track that delivered earlier in the recording
  // A recorded packet time turns the silence from idle into a failure: the same device that was
  // only logged above is now reported within 4 s.
  again.session->set_last_packet_ms(Track::System, 7);
  again.run(4s);
  EXPECT_EQ(again.session->track_errors().size(), 1u);
}

TEST(TrackWatchdog, AStallIsReportedOnceAndRearmedByAPacketOrAWake) {
  TrackRig rig(device_setup({1, 48000, SampleFormat::F32, 480}));
  rig.run(1s);
  rig.control().stall(true);
  // Long enough for the stall limit to pass with time to spare, so a watch that repeated itself
  // would show more than one error.
  rig.run(6s);
  EXPECT_EQ(rig.session->track_errors().size(), 1u);
  rig.control().stall(false);
  rig.run(500ms);
  rig.control().stall(true);
  rig.run(4s);
  EXPECT_EQ(rig.session->track_errors().size(), 2u);
  // The new epoch plays the wake and starts the wait afresh. After 2 s nothing is due although the
  // stall has already lasted 6 s, and after 4 s the third report has come.
  rig.session->epoch++;
  rig.run(2s);
  EXPECT_EQ(rig.session->track_errors().size(), 2u);
  rig.run(2s);
  EXPECT_EQ(rig.session->track_errors().size(), 3u);
  // A track that the session no longer records as running is not reported again.
  rig.session->set_state(Track::Mic, SupervisedState::Restarting);
  // This arms the watch again, so the missing report below is due to the Restarting state and not
  // to a report already spent.
  rig.session->epoch++;
  rig.run(5s);
  EXPECT_EQ(rig.session->track_errors().size(), 3u);
}

TEST(TrackWatchdog, FiveSecondsOfExactZerosWarnOnceAndReportNothing) {
  TrackRig rig(device_setup({1, 48000, SampleFormat::F32, 480}, FakeSource::zeros()));
  util::testing::LogCapture logs;
  rig.run(12s);
  EXPECT_EQ(logs.count_containing("exact-zero samples for 5 s (run 1 on this stream): logged only, no restart"), 1u);
  EXPECT_TRUE(rig.session->track_errors().empty());
  // The same log capture is still active, so the count staying at 1 shows that this rig added no
  // warning.
  TrackRig system(device_setup({1, 48000, SampleFormat::F32, 480}, FakeSource::zeros()), Track::System);
  system.run(6s);
  EXPECT_EQ(logs.count_containing("exact-zero samples"), 1u);  // no silence watch on system audio
}

TEST(TrackWatchdog, ARestartedStreamRecoversWithTheHostTimeGap) {
  TrackRig rig(device_setup({1, 48000, SampleFormat::F32, 480}), Track::Mic, false);
  rig.session->set_state(Track::Mic, SupervisedState::Restarting);
  // The stream is not playing yet, so the time passes without audio. It also leaves the clock far
  // enough along that taking 2 s off below cannot wrap.
  rig.host->advance(5s);
  const std::uint64_t resumed = rig.host->clock()->now_ns();
  // The last audio is placed 2 s before the restart, which gives the 2000 ms in the status and
  // both ends of the gap anchor.
  rig.session->set_last_host_time_ns(Track::Mic, resumed - 2'000'000'000);
  ASSERT_TRUE(rig.stream->play());
  rig.run(100ms);
  ASSERT_EQ(rig.session->statuses().size(), 1u);
  const auto status = rig.session->statuses()[0];
  EXPECT_EQ(status.state, session::TrackStatusState::Recovered);
  EXPECT_EQ(status.reason, "recovered");
  EXPECT_EQ(status.gap_ms, 2000u);
  EXPECT_EQ(rig.session->track_state(Track::Mic), SupervisedState::Running);
  auto gaps = rig.anchors(Tag::Gap);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0], AnchorEvent::gap(GapCause::Restart, resumed - 2'000'000'000, resumed));
}

TEST(TrackWatchdog, AFailedTrackThatDeliversSoundResumes) {
  TrackRig silent(device_setup({1, 48000, SampleFormat::F32, 480}, FakeSource::zeros()));
  silent.session->set_state(Track::Mic, SupervisedState::Failed);
  // Buffers do arrive here, but they hold only zeros, and that is not enough to bring a failed
  // track back.
  silent.run(500ms);
  EXPECT_TRUE(silent.session->statuses().empty());

  TrackRig rig(device_setup({1, 48000, SampleFormat::F32, 480}), Track::System);
  rig.session->set_state(Track::System, SupervisedState::Failed);
  rig.run(500ms);
  // Unlike a restart, this recovery has the reason resumed and carries no gap length.
  EXPECT_EQ(rig.session->statuses(),
            (std::vector<session::TrackStatus>{
                {Track::System, session::TrackStatusState::Recovered, "resumed", std::nullopt}}));
  EXPECT_GT(rig.session->system_arrivals(), 0u);
}

TEST(TrackThreadLife, AFailureInsideTheLoopIsReportedAndTheThreadStillFinishes) {
  auto session = std::make_shared<FakeTrackSession>();
  auto rings = track_ring(16000, 1);
  auto live = std::make_shared<pipeline::LiveQueue>(session->live_dropped(), pipeline::LIVE_QUEUE_BUDGET);
  util::testing::LogCapture logs;
  // Set before the thread starts, so the failure happens inside its loop. It must end as a
  // reported stream failure and not escape the thread.
  session->throw_on_flags = true;
  auto handle = spawn_track_thread(std::move(rings->consumer), {"Desk Mic", 16000, 1, Track::Mic}, session, live,
                                   nullptr, {.now = {}, .poll = 1ms, .stop_limit = 3s});
  // This thread runs on real time, so the test polls for the report and gives up after about 2 s
  // instead of hanging.
  for (int i = 0; i < 2000 && session->track_errors().empty(); ++i) std::this_thread::sleep_for(1ms);
  handle->stop();
  EXPECT_EQ(session->track_errors(), (std::vector{std::pair(Track::Mic, AudioError::StreamFailed)}));
  EXPECT_EQ(logs.count_containing("[TRACK] mic track thread panicked: reporting a track failure"), 1u);
  EXPECT_EQ(logs.count_containing("did not drain"), 0u);
  EXPECT_FALSE(handle->has_thread());
  handle->stop();  // a second stop finds nothing
}

TEST(MicCallbacks, CountersStampTheFirstAudioAndTheFirstRealError) {
  TrackRig rig(device_setup({1, 48000, SampleFormat::I16, 480}));
  // A buffer without samples must not count as first audio, so the stamp keeps its never value
  // until run delivers real ones.
  rig.control().empty_buffer();
  EXPECT_EQ(rig.counter->first_ms.load(), recording::NEVER_MS);
  rig.run(100ms);
  EXPECT_EQ(rig.counter->first_ms.load(), 5u);
  // 100 ms of mono at 48000 Hz is 4800 samples.
  EXPECT_EQ(rig.counter->samples.load(), 4800u);
}

TEST(MicCallbacks, UnsupportedFormatsAreRefusedByName) {
  auto rings = track_ring(48000, 1);
  for (auto [format, name] : {std::pair(SampleFormat::U16, "U16"), std::pair(SampleFormat::U8, "U8"),
                              std::pair(SampleFormat::F64, "F64")}) {
    // The refusal comes when the callback is made, before a stream is built with it.
    auto r = make_data_callback(format, std::move(rings->producer), recording::CaptureCounter::create(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Unsupported sample format: ") + name);
  }
}

}  // namespace
}  // namespace corvane::audio::capture
