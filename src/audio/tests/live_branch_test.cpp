// The live branch (queue, live thread, filters, chunk ids) and the per-stream capture plumbing (error
// classification, overruns, teardown order, the microphone stream's build).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/capture/mic_callbacks.h"
#include "audio/pipeline/audio_capture.h"
#include "audio/pipeline/live_branch.h"
#include "audio/testing/fake_host.h"
#include "audio/testing/fake_track_session.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::pipeline {
namespace {

using namespace std::chrono_literals;
using capture::AudioError;
using capture::StreamError;
using capture::StreamErrorKind;
using capture::Track;
using audio::testing::FakeTrackSession;

// Makes n equal samples. The tests that use it count samples and do not look at their value.
std::vector<float> block(std::size_t n, float value = 0.25f) { return std::vector<float>(n, value); }

// The budget is counted in samples, and whole items leave from the old end. Push returns the
// samples it displaced, and the same number goes into the queue's own count and the session
// counter shared with it.
TEST(LiveQueue, KeepsTheNewestItemAndDropsTheOldestBeyondTheBudget) {
  auto session_dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  LiveQueue single(session_dropped, LIVE_QUEUE_BUDGET);
  EXPECT_EQ(single.push({block(2'000'000), 0.0}), 0u);
  EXPECT_EQ(single.queued_samples(), 2'000'000u);

  LiveQueue queue(session_dropped, LIVE_QUEUE_BUDGET);
  EXPECT_EQ(queue.push({block(LIVE_QUEUE_BUDGET - 1000), 0.0}), 0u);
  // Together the two items hold LIVE_QUEUE_BUDGET + 1000 samples, only 1000 too many, yet the
  // older item goes as a whole and leaves just the 2000 new ones.
  EXPECT_EQ(queue.push({block(2000), 1.0}), LIVE_QUEUE_BUDGET - 1000);
  EXPECT_EQ(queue.queued_samples(), 2000u);
  EXPECT_EQ(queue.queued_items(), 1u);
  EXPECT_EQ(queue.dropped(), LIVE_QUEUE_BUDGET - 1000);
  EXPECT_EQ(session_dropped->load(), LIVE_QUEUE_BUDGET - 1000);
}

// A closed queue still accepts the call but keeps nothing. Push returns 0 here, so the loss shows
// only in the drop counters and the log.
TEST(LiveQueue, PushesAfterCloseAreCountedAndWarnedOnce) {
  // Starting at 5 shows that the queue adds to the session's total instead of setting it: 5 + 100
  // + 50 = 155, against 150 in the queue's own count.
  auto session_dropped = std::make_shared<std::atomic<std::uint64_t>>(5);
  LiveQueue queue(session_dropped, LIVE_QUEUE_BUDGET);
  util::testing::LogCapture logs;
  queue.close();
  EXPECT_EQ(queue.push({block(100), 0.0}), 0u);
  EXPECT_EQ(queue.push({block(50), 0.0}), 0u);
  EXPECT_EQ(queue.dropped(), 150u);
  EXPECT_EQ(session_dropped->load(), 155u);
  // The warning gives the size of the first late block; the second block is only counted.
  EXPECT_EQ(logs.count_containing("[LIVE_QUEUE] audio arrived after Stop closed the live queue: 100 samples"), 1u);
  EXPECT_EQ(logs.count_containing("audio arrived after Stop"), 1u);
}

// Closing must not discard the backlog: stop() returns after the thread has sent every queued
// item, in order and one chunk per item, with ids counting up from 0.
TEST(LiveThread, StopSendsEverythingQueued) {
  auto session = std::make_shared<FakeTrackSession>();
  auto queue = std::make_shared<LiveQueue>(session->live_dropped(), LIVE_QUEUE_BUDGET);
  // Holding the sends lets blocks pile up behind the sender before stop() is called.
  session->hold_sends(true);
  auto handle = spawn_live_thread(queue, session, "Speakers", true);
  for (int i = 0; i < 30; ++i) queue->push({block(16000), static_cast<double>(i)});
  // Released before stop(), which waits for the thread; a sender still held would use up the stop
  // limit, as in the next test.
  session->hold_sends(false);
  handle->stop();
  auto chunks = session->chunks();
  ASSERT_EQ(chunks.size(), 30u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].chunk_id, i);
    EXPECT_EQ(chunks[i].timestamp, static_cast<double>(i));
    EXPECT_EQ(chunks[i].device_type, session::DeviceType::System);
    EXPECT_EQ(chunks[i].sample_rate, 16000u);
    EXPECT_FALSE(chunks[i].device_label);
  }
}

// With the sender held, stop() gives up after the 50 ms passed to spawn_live_thread and logs it
// instead of blocking for good. The thread goes on by itself and still delivers its chunk once
// released.
TEST(LiveThread, AStuckSenderIsLetGoAtTheStopLimit) {
  auto session = std::make_shared<FakeTrackSession>();
  auto queue = std::make_shared<LiveQueue>(session->live_dropped(), LIVE_QUEUE_BUDGET);
  util::testing::LogCapture logs;
  session->hold_sends(true);
  auto handle = spawn_live_thread(queue, session, "Speakers", true, 50ms);
  queue->push({block(160), 0.0});
  handle->stop();
  EXPECT_EQ(logs.count_containing("Live thread did not drain within"), 1u);
  session->hold_sends(false);  // the let-go thread finishes on its own
  // Nothing is left to join after stop() has let go, so the test polls for the late chunk, for at
  // least two seconds before it gives up.
  for (int i = 0; i < 2000 && session->chunks().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(session->chunks().size(), 1u);
}

// Sends the same signal through both kinds of track. The system side must come out sample for
// sample equal, while the microphone side keeps its length but loses its constant offset.
TEST(LiveThread, TheMicrophoneIsFilteredAndTheSystemPassesRaw) {
  for (bool is_system : {false, true}) {
    auto session = std::make_shared<FakeTrackSession>();
    LiveQueue queue(session->live_dropped(), LIVE_QUEUE_BUDGET);
    std::vector<float> input(16000);
    // A 0.05 sine on a constant 0.3, so an unfiltered mean would stay near 0.3, far above the 0.05
    // limit checked below.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.3f + 0.05f * std::sin(0.2f * i);  // with DC
    for (std::size_t i = 0; i < input.size(); i += 1600) {
      queue.push({std::vector<float>(input.begin() + i, input.begin() + i + 1600), 0.0});
    }
    // Closed before run_live, which here runs on the test's own thread and returns once the closed
    // queue is empty.
    queue.close();
    auto filters = LiveFilters::for_track("Desk Mic", is_system);
    run_live(queue, *session, filters, is_system ? Track::System : Track::Mic);
    std::vector<float> out;
    for (const auto& c : session->chunks()) out.insert(out.end(), c.data.begin(), c.data.end());
    ASSERT_EQ(out.size(), input.size());
    if (is_system) {
      EXPECT_EQ(out, input);
      EXPECT_EQ(filters.normalized_chunks, 0u);
    } else {
      // Only the last 4000 samples are averaged, which gives the filter 12000 samples to settle.
      // They span about 127 sine periods, so the sine nearly cancels and the mean shows the
      // remaining offset.
      double tail_mean = 0.0;
      for (std::size_t i = 12000; i < out.size(); ++i) tail_mean += out[i];
      tail_mean /= 4000.0;
      EXPECT_LT(std::fabs(tail_mean), 0.05);  // the high-pass took the DC away
      // One count per queued block: 16000 / 1600 = 10.
      EXPECT_EQ(filters.normalized_chunks, 10u);
    }
  }
}

// A failed send still uses up its chunk id and does not end the loop, so three blocks give failed
// ids 0, 1 and 2.
TEST(LiveThread, ChunkIdsSkipNothingAndOnlyRealSendFailuresAreReported) {
  // The error text decides: a pipeline that is not ready yet is passed over quietly, while the
  // other failure is reported once per chunk as ProcessingFailed.
  for (auto [error, reported] : {std::pair("Audio pipeline not ready - no sender available", false),
                                 std::pair("Failed to send audio chunk", true)}) {
    auto session = std::make_shared<FakeTrackSession>();
    session->fail_sends(error);
    LiveQueue queue(session->live_dropped(), LIVE_QUEUE_BUDGET);
    for (int i = 0; i < 3; ++i) queue.push({block(160), 0.0});
    queue.close();
    LiveFilters filters;
    run_live(queue, *session, filters, Track::Mic);
    EXPECT_EQ(session->failed_chunk_ids(), (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(session->feed_failures().size(), reported ? 3u : 0u);
    if (reported) {
      EXPECT_EQ(session->feed_failures()[0], AudioError::ProcessingFailed);
    }
  }
}

// The notice is a warning and names no track, and its reason tells the user that recording goes
// on.
TEST(LiveNotices, LiveTranscriptionOff) {
  auto notice = live_transcription_off_notice("");
  EXPECT_EQ(notice.code, "live_transcription_off");
  EXPECT_EQ(notice.severity, session::NoticeSeverity::Warn);
  EXPECT_FALSE(notice.track);
  EXPECT_EQ(notice.reason, "The speech detector could not start. Recording continues.");
  EXPECT_EQ(notice.detail, std::optional<std::string>(""));
}

// Classification uses both the error kind and the message text, whatever its letter case. An
// unmatched Other error becomes StreamFailed and is the one case here that logs the unknown-error
// warning.
TEST(StreamErrors, ClassificationTable) {
  struct Case {
    StreamErrorKind kind;
    const char* text;
    AudioError expected;
    bool unknown_warning;
  };
  // Rows where kind and text disagree fix the precedence. In the last one the text mentions both a
  // removed device and a lost permission, and the device wins.
  const Case cases[] = {
      {StreamErrorKind::PermissionDenied, "whatever", AudioError::PermissionDenied, false},
      {StreamErrorKind::DeviceNotAvailable, "gone", AudioError::DeviceDisconnected, false},
      {StreamErrorKind::Other, "Device Not Found (-50)", AudioError::DeviceDisconnected, false},
      {StreamErrorKind::BackendError, "Access Denied", AudioError::PermissionDenied, false},
      {StreamErrorKind::Other, "Channel Closed by peer", AudioError::ChannelClosed, false},
      {StreamErrorKind::StreamInvalidated, "stream failed (-10863)", AudioError::StreamFailed, false},
      {StreamErrorKind::Other, "timeout", AudioError::StreamFailed, true},
      {StreamErrorKind::DeviceBusy, "device removed; permission lost", AudioError::DeviceDisconnected, false},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so a warning from one case is not counted in the next.
    util::testing::LogCapture logs;
    EXPECT_EQ(classify_stream_error({c.kind, c.text}, "dev#00000000"), c.expected) << c.text;
    EXPECT_EQ(logs.count_containing("Unknown audio error: "), c.unknown_warning ? 1u : 0u) << c.text;
  }
}

// A capture joined to a fake session. The session is held separately, so a test can destroy the
// capture and then inspect what was sent.
struct CaptureRig {
  std::shared_ptr<FakeTrackSession> session = std::make_shared<FakeTrackSession>();
  std::optional<AudioCapture> capture;
  explicit CaptureRig(Track track = Track::Mic, std::uint32_t rate = 16000) {
    auto device = std::make_shared<devices::AudioDevice>(devices::AudioDevice{"Desk Mic", devices::DeviceType::Input, "d"});
    // The short poll interval keeps the track thread from slowing the tests.
    auto made = AudioCapture::create(device, session, rate, 1, track, {.track = {.poll = 1ms}});
    EXPECT_TRUE(made);
    capture.emplace(std::move(*made));
  }
};

// An overrun loses samples but not the stream, so it is counted and recorded as a gap anchor
// without telling the session of a track error.
TEST(AudioCapture, AnOverrunMarksTheTrackWithoutATrackError) {
  CaptureRig rig;
  util::testing::LogCapture logs;
  rig.capture->handle_stream_error({StreamErrorKind::Overrun, "xrun"});
  auto track = rig.capture->track_shared();
  EXPECT_EQ(track->overruns.load(), 1u);
  auto anchors = track->anchors_copy();
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors[0].tag, capture::AnchorEvent::Tag::Gap);
  EXPECT_EQ(anchors[0].cause, capture::GapCause::Overrun);
  EXPECT_TRUE(rig.session->track_errors().empty());
  EXPECT_EQ(logs.count_containing("Audio xrun for dev#"), 1u);

  rig.capture->handle_stream_error({StreamErrorKind::Other, "Device removed"});
  // The list holds only the removed device, which also shows that the overrun before it added
  // nothing.
  EXPECT_EQ(rig.session->track_errors(), (std::vector{std::pair(Track::Mic, AudioError::DeviceDisconnected)}));
}

// Teardown order matters: the track thread feeds the live queue, so it has to finish first. If the
// live queue closed earlier, packets still on their way would be counted as dropped.
TEST(AudioCapture, DroppingItStopsTheTrackThreadBeforeTheLiveThread) {
  CaptureRig rig;
  auto producer = rig.capture->take_producer();
  ASSERT_TRUE(producer);
  // The producer can be taken only once; a second call gets nothing.
  EXPECT_FALSE(rig.capture->take_producer());
  std::vector<float> second(16000, 0.1f);
  // Ten packets of 1600 samples make the 16000 expected below.
  for (int i = 0; i < 10; ++i) producer->push_packet(std::span(second.data(), 1600), 1'000'000'000ull + i, 0);
  rig.capture.reset();  // queued packets go through the track thread and then the live thread
  std::size_t sent = 0;
  for (const auto& c : rig.session->chunks()) sent += c.data.size();
  EXPECT_EQ(sent, 16000u);
  EXPECT_EQ(rig.session->live_dropped()->load(), 0u);
}

// One capture can back only one stream, because building it takes the capture's single producer.
// The counter's error stamp is for real stream errors; overruns leave it untouched.
TEST(MicStream, BuildsOnceAndStampsOnlyRealErrors) {
  audio::testing::FakeHost host;
  host.add_device({.id = "mic", .name = "Desk Mic", .config = {1, 16000, capture::SampleFormat::F32, 160}});
  auto device = host.devices()->front();
  CaptureRig rig;
  auto counter = recording::CaptureCounter::create(1);
  auto stream = capture::build_stream(host, device, {1, 16000, capture::SampleFormat::F32, std::nullopt},
                                      *rig.capture, counter, [] { return 42ull; });
  ASSERT_TRUE(stream) << stream.error();
  auto again = capture::build_stream(host, device, {1, 16000, capture::SampleFormat::F32, std::nullopt},
                                     *rig.capture, counter);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Capture ring was already taken");

  ASSERT_TRUE((*stream)->play());
  host.advance(100ms);
  // 100 ms at 16000 Hz in mono is 1600 samples.
  EXPECT_EQ(counter->samples.load(), 1600u);
  host.stream("mic")->error({StreamErrorKind::Overrun, std::nullopt});
  EXPECT_EQ(counter->error_ms.load(), recording::NEVER_MS);
  host.stream("mic")->error({StreamErrorKind::Other, "stream failed"});
  EXPECT_EQ(counter->error_ms.load(), 42u);
  // The stamp also keeps the sample count at the time of the error, here all 1600 delivered so
  // far.
  EXPECT_EQ(counter->error_samples.load(), 1600u);
  host.stream("mic")->error({StreamErrorKind::Other, "stream failed again"});
  EXPECT_EQ(counter->error_ms.load(), 42u);
  // Both real errors reach the session; the overrun shows up only in the track's own count.
  EXPECT_EQ(rig.session->track_errors().size(), 2u);
  EXPECT_EQ(rig.capture->track_shared()->overruns.load(), 1u);
}

// U16 samples are refused when the stream is built, with an error that names the format, so no
// stream exists to be played.
TEST(MicStream, AnUnsupportedDefaultFormatIsRefused) {
  audio::testing::FakeHost host;
  host.add_device({.id = "mic", .name = "Old Mic", .config = {1, 16000, capture::SampleFormat::U16, 160}});
  CaptureRig rig;
  auto stream = capture::build_stream(host, host.devices()->front(), {1, 16000, capture::SampleFormat::U16, {}},
                                      *rig.capture, recording::CaptureCounter::create(1));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "Unsupported sample format: U16");
}

}  // namespace
}  // namespace corvane::audio::pipeline
