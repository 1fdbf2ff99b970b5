/*
 * Drives the live audio pipeline with made-up chunks and checks what arrives on its output
 * channels, in its log and in its gauges. Most tests build the pipeline directly and pass it
 * chunks one by one, with scripted voice detectors instead of a model; flushing then brings out
 * what is still buffered. The manager tests run it on its own thread, where input is sent through
 * the recording state and ends when the sender is removed. The end-to-end test uses the real
 * detectors and echo canceller on synthetic speech.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "audio/common/speaker_degraded.h"
#include "audio/pipeline/audio_pipeline.h"
#include "audio/pipeline/pipeline_manager.h"
#include "audio/session/recording_state.h"
#include "audio/tests/scripted_vad_runner.h"
#include "audio/tests/speech_fixture.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::pipeline {
namespace {
using session::AudioChunk;
using session::AudioChunkReceiver;
using session::DeviceType;
using util::LogLevel;

// The timestamp is taken as given and not derived from n. Where the tests feed a continuous track
// they pass the time at which the chunk ends, such as 0.032 for 512 samples at 16 kHz.
AudioChunk data_chunk(DeviceType type, std::size_t n, double timestamp, std::uint32_t rate = 16000, float v = 0.1f) {
  AudioChunk c;
  c.data.assign(n, v);
  c.timestamp = timestamp;
  c.sample_rate = rate;
  c.device_type = type;
  return c;
}

// Control markers are told apart by their chunk id: marker(3) is logged as flush #3, while
// marker(11) is far enough below the plain flush marker to be handled as data.
AudioChunk marker(std::uint64_t below_max) {
  AudioChunk c = session::flush_marker();
  c.chunk_id -= below_max;
  return c;
}

// Takes what is queued now without waiting, so a second call returns only what arrived in between.
std::vector<AudioChunk> drain(AudioChunkReceiver& r) {
  std::vector<AudioChunk> out;
  while (auto c = r.try_receive()) out.push_back(std::move(*c));
  return out;
}

// The pipeline gets copies of the senders and the test reads the receivers. Assigning a new
// Outputs replaces each channel, so nothing from an earlier pipeline can be read by mistake.
struct Outputs {
  std::pair<session::AudioChunkSender, AudioChunkReceiver> tx = session::make_chunk_channel();
  std::pair<session::AudioChunkSender, AudioChunkReceiver> mixed = session::make_chunk_channel();
  std::pair<session::AudioChunkSender, AudioChunkReceiver> mic = session::make_chunk_channel();
  std::pair<session::AudioChunkSender, AudioChunkReceiver> sys = session::make_chunk_channel();
  std::pair<session::AudioChunkSender, AudioChunkReceiver> aec = session::make_chunk_channel();
};

class PipelineTest : public ::testing::Test {
 protected:
  // The degraded flags belong to the whole process, so they are cleared on both sides of each
  // test.
  void SetUp() override { common::reset_speaker_degraded(); }
  void TearDown() override { common::reset_speaker_degraded(); }

  // The default speech range lies far beyond the number of chunks these tests feed, so the
  // detectors stay silent unless a test brings its own script.
  PipelineSeams seams(testing::Script script = testing::speech_between(100000, 100001)) {
    PipelineSeams s;
    s.vad_creator = vad_creator(testing::scripted_factory(script));
    s.channel_runner_factory = testing::scripted_factory(script);
    s.vad_settings = config::vad_config::VadConfigData{};
    s.gauge = &gauge;
    // The clock counts its own calls instead of time, which lets a test see from its value how
    // often the gauge was updated.
    s.metrics_ms = [this] { return ++metrics_clock; };
    return s;
  }

  // A pipeline driven chunk by chunk; `channel` turns speaker identification on.
  std::unique_ptr<AudioPipeline> make(bool channel, bool sample_clock, PipelineSeams s) {
    state->mixer_sample_clock.store(sample_clock);
    std::optional<config::speaker_identification::SpeakerIdentificationConfig> speaker_id;
    if (channel) speaker_id.emplace();
    auto input = session::make_chunk_channel();
    // The sender is kept so that the input channel stays open, although these tests call
    // handle_chunk directly.
    input_sender = input.first;
    auto p = AudioPipeline::new_with_vad_creator(std::move(input.second), out.tx.first, 16000, {"Desk mic"},
                                                 {"Speakers"}, speaker_id, state, notify, std::move(s));
    p->set_outputs({.mixed = out.mixed.first, .mic = out.mic.first, .system = out.sys.first, .aec = out.aec.first});
    return p;
  }
  std::unique_ptr<AudioPipeline> make(bool channel, bool sample_clock) {
    return make(channel, sample_clock, seams());
  }

  InputGauge gauge;
  std::atomic<std::uint64_t> metrics_clock{0};
  std::shared_ptr<session::RecordingState> state = session::RecordingState::create();
  std::shared_ptr<FlushNotify> notify = std::make_shared<FlushNotify>();
  std::optional<session::AudioChunkSender> input_sender;
  Outputs out;
};

TEST_F(PipelineTest, ControlMarkersFlushAndAcknowledgeEachTime) {
  util::testing::LogCapture logs;
  auto p = make(false, true);
  p->handle_chunk(data_chunk(DeviceType::Microphone, 512, 0.032));
  p->handle_chunk(marker(3));
  EXPECT_EQ(logs.count_containing(" Received FLUSH signal #3 - flushing VAD processor"), 1u);
  // A wait of zero only asks whether a signal is stored, and it uses the signal up.
  EXPECT_TRUE(notify->wait_for(std::chrono::milliseconds(0)));
  p->handle_chunk(marker(0));
  EXPECT_TRUE(notify->wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(notify->wait_for(std::chrono::milliseconds(0)));  // one signal per flush, none stored twice
  // Both flushes report one chunk, so markers are not counted as processed audio.
  EXPECT_EQ(logs.count_containing("Flushing remaining audio from pipeline (processed 1 chunks)"), 2u);
  EXPECT_EQ(logs.count_containing("channel-vad accounting: candidates=0"), 2u);
  EXPECT_EQ(logs.count_containing("[MIXER] summary clock=sample"), 1u);  // the summary comes once
  // A data chunk is never taken for a marker.
  p->handle_chunk(marker(11));
  EXPECT_EQ(p->chunks_processed(), 2u);
}

TEST_F(PipelineTest, ChannelModeDropsAnOddRateChunkWholeAndAveragesA48kChunkForTheEchoPathOnly) {
  util::testing::LogCapture logs;
  auto p = make(true, true);
  ASSERT_TRUE(p->channel_mode());
  ASSERT_TRUE(p->has_channel_detector());
  // The echo path cannot use 44,100 Hz. The chunk is refused before anything is recorded or
  // buffered, so the tracks cannot drift apart with one path holding audio the others lack.
  p->handle_chunk(data_chunk(DeviceType::Microphone, 4410, 0.1, 44100));
  EXPECT_EQ(logs.count_containing("[CHANNEL_MODE] AEC path received unexpected rate 44100Hz, skipping chunk"), 1u);
  EXPECT_TRUE(drain(out.mic.second).empty());
  EXPECT_EQ(p->mixer().mic_len(), 0u);
  EXPECT_EQ(p->joiner()->mic_buffered(), 0u);

  // 3,000 samples at 48 kHz become 1,000 at 16 kHz for the joiner, while the recording and the
  // mixer receive all 3,000.
  p->handle_chunk(data_chunk(DeviceType::Microphone, 3000, 0.2, 48000));
  auto recorded = drain(out.mic.second);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].data.size(), 3000u);
  EXPECT_EQ(recorded[0].sample_rate, 48000u);
  EXPECT_EQ(p->mixer().mic_len(), 3000u);
  EXPECT_EQ(p->joiner()->mic_buffered(), 1000u);

  // Groups of three are averaged: 3, 6, 9 give 6. The incomplete group 1, 2 is divided by its own
  // size and gives 1.5.
  EXPECT_EQ(downsample_48k_to_16k(std::vector<float>{3, 6, 9, 1, 2}), (std::vector<float>{6, 1.5f}));
}

TEST_F(PipelineTest, TheEchoCancelledRecordingSkipsMicSilencedPairsOnlyWithTheSampleClock) {
  struct Case {
    bool sample_clock;
    DeviceType fed;
    std::size_t aec_chunks;
  };
  for (const auto& c : std::vector<Case>{{true, DeviceType::System, 0},
                                         {false, DeviceType::System, 1},
                                         {true, DeviceType::Microphone, 1},
                                         {false, DeviceType::Microphone, 1}}) {
    Outputs fresh;
    // The channels are replaced before make(), because make() hands their senders to the new
    // pipeline.
    out = std::move(fresh);
    auto p = make(true, c.sample_clock);
    // Three frames on one side: the joiner pairs it with silence on the other.
    p->handle_chunk(data_chunk(c.fed, 3 * 1920, 0.36));
    auto aec = drain(out.aec.second);
    EXPECT_EQ(aec.size(), c.aec_chunks) << c.sample_clock << " " << static_cast<int>(c.fed);
    for (const auto& chunk : aec) {
      EXPECT_EQ(chunk.data.size(), 1920u);
      EXPECT_DOUBLE_EQ(chunk.timestamp, 0.36);
    }
  }
}

TEST_F(PipelineTest, ChannelFlushPadsTheJoinerAndDrainsThreePairs) {
  util::testing::LogCapture logs;
  auto p = make(true, true);
  p->handle_chunk(data_chunk(DeviceType::Microphone, 1000, 0.0625));
  // The flush completes the 1,000 buffered samples with silence. Three pairs take 5,760 samples
  // from each side, and what remains is 1,000 on the microphone and none on the speaker, so 5,760
  // were added to each.
  p->flush_remaining_audio();
  EXPECT_EQ(logs.count_containing("Drained 3 AecJoiner pairs on shutdown"), 1u);
  EXPECT_EQ(p->joiner()->mic_buffered(), 1000u);
  EXPECT_EQ(p->joiner()->spk_buffered(), 0u);
  EXPECT_EQ(logs.count_containing("Channel mode active — skipping single-VAD flush"), 1u);
  EXPECT_TRUE(drain(out.aec.second).empty());  // drained pairs are not recorded
  // The ring tail is mixed and recorded in channel mode as well.
  auto mixed = drain(out.mixed.second);
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].data.size(), 1000u);
}

TEST_F(PipelineTest, RingTailIsRecordedWithEitherClock) {
  {
    util::testing::LogCapture logs;
    auto p = make(false, true);
    p->handle_chunk(data_chunk(DeviceType::Microphone, 5000, 1.0));
    p->handle_chunk(data_chunk(DeviceType::System, 12000, 1.5));
    // The microphone has only 5,000 samples, less than the window of 9,600, so nothing can be
    // mixed before the flush.
    EXPECT_TRUE(drain(out.mixed.second).empty());
    p->flush_remaining_audio();
    auto mixed = drain(out.mixed.second);
    // The microphone is padded by 7,000 to the 12,000 samples of the system track, which then
    // leave as one window of 9,600 and a rest of 2,400.
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[0].data.size(), 9600u);
    EXPECT_EQ(mixed[1].data.size(), 2400u);
    EXPECT_DOUBLE_EQ(mixed[0].timestamp, 1.5);
    EXPECT_DOUBLE_EQ(mixed[1].timestamp, 1.5);
    EXPECT_NEAR(mixed[0].data[0], 0.2f, 1e-6);     // both tracks
    // Position 6,000 lies past the microphone's 5,000 samples, so only the system's 0.1 is left.
    EXPECT_NEAR(mixed[0].data[6000], 0.1f, 1e-6);  // the microphone's end pad
    EXPECT_EQ(p->mixer().end_pad(), 7000u);
    EXPECT_EQ(logs.count_containing("[MIXER] Stop flush wrote the ring tail: windows=2 end_pad=7000"), 1u);
    EXPECT_EQ(p->mixed_samples_sent(), 12000u);
  }
  {
    Outputs fresh;
    out = std::move(fresh);
    auto p = make(false, false);
    p->handle_chunk(data_chunk(DeviceType::Microphone, 5000, 2.0));
    p->handle_chunk(data_chunk(DeviceType::System, 3000, 2.25));
    p->flush_remaining_audio();
    auto mixed = drain(out.mixed.second);
    // Without the sample clock the tail comes out as one chunk as long as the longer track.
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].data.size(), 5000u);
    EXPECT_DOUBLE_EQ(mixed[0].timestamp, 2.25);  // the last data chunk's
  }
}

TEST_F(PipelineTest, LegacySpeechReachesTranscriptionLiveAndAtTheFinalFlush) {
  // Speech from chunk 10 (0.3 s) to chunk 40 (1.2 s) of the mixed timeline, then again from chunk 60 without
  // an end: the second segment only comes out of the flush.
  testing::Script script = [](std::size_t i, std::span<const float>) -> util::Result<std::vector<VadTransition>> {
    // The index counts detector calls. Each covers 480 samples, or 30 ms, so call 10 stands for
    // 0.3 s.
    if (i == 10 || i == 60) return std::vector<VadTransition>{testing::start_at(i)};
    if (i == 40) return std::vector<VadTransition>{testing::end_at(10, 40)};
    return std::vector<VadTransition>{};
  };
  util::testing::LogCapture logs;
  auto p = make(false, true, seams(script));
  // 70 rounds make 33,600 samples per track, which is three and a half mixer windows; the last
  // half is mixed only by the flush.
  for (int k = 0; k < 70; ++k) {
    p->handle_chunk(data_chunk(DeviceType::Microphone, 480, (k + 1) * 0.03, 16000, 0.2f));
    p->handle_chunk(data_chunk(DeviceType::System, 480, (k + 1) * 0.03, 16000, 0.1f));
  }
  auto live = drain(out.tx.second);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].device_label, "mic");
  EXPECT_GE(live[0].timestamp, 0.0);
  // The segment may begin before the detected start, but not after it.
  EXPECT_LT(live[0].timestamp, 0.31);
  p->flush_remaining_audio();
  auto final_segments = drain(out.tx.second);
  ASSERT_EQ(final_segments.size(), 1u);
  // Segment numbers start at 0 and continue through the flush.
  EXPECT_EQ(final_segments[0].chunk_id, 1u);
  EXPECT_EQ(logs.count_containing(" Sending final VAD segment to Whisper: "), 1u);
  // Every sample reached the mixed recording.
  std::size_t mixed = 0;
  for (const auto& c : drain(out.mixed.second)) mixed += c.data.size();
  EXPECT_EQ(mixed, 70u * 480u);
}

TEST_F(PipelineTest, ChannelModeWithoutItsDetectorFallsBackToTheMixAndMarksBothSidesDegraded) {
  int runners = 0;
  auto s = seams();
  // The legacy detector starts; the channel detector's runners do not.
  s.channel_runner_factory = [&runners](const VadRunnerSettings&) -> util::Result<std::unique_ptr<VadRunner>> {
    ++runners;
    return util::fail("no model");
  };
  auto p = make(true, true, std::move(s));
  EXPECT_TRUE(p->channel_mode());
  EXPECT_FALSE(p->has_channel_detector());
  EXPECT_EQ(p->joiner(), nullptr);
  // 9,600 samples on each side fill exactly one mixer window, so one mixed chunk is expected
  // without a flush.
  p->handle_chunk(data_chunk(DeviceType::Microphone, 9600, 0.6));
  p->handle_chunk(data_chunk(DeviceType::System, 9600, 0.6));
  EXPECT_TRUE(common::MIC_DEGRADED.load());
  EXPECT_TRUE(common::SPK_DEGRADED.load());
  EXPECT_EQ(common::MIC_DEGRADED_REASON.load(), common::DEGRADED_REASON_CHANNEL_MODE_UNAVAILABLE);
  EXPECT_EQ(drain(out.mixed.second).size(), 1u);
}

TEST_F(PipelineTest, ALargeRefundMakesTheSummaryAWarning) {
  util::testing::LogCapture logs;
  auto p = make(false, true);
  // The system plays alone for 4 s: the microphone is declared silent and padded.
  for (int k = 0; k < 125; ++k) p->handle_chunk(data_chunk(DeviceType::System, 512, (k + 1) * 0.032));
  // The microphone returns with a first block whose timestamp places its start 1.25 s earlier than the padding
  // implies: alignment takes that much of the padding back.
  p->handle_chunk(data_chunk(DeviceType::Microphone, 20000, 4.032));
  for (int k = 0; k < 20; ++k) {
    p->handle_chunk(data_chunk(DeviceType::System, 512, 4.0 + (k + 1) * 0.032));
    p->handle_chunk(data_chunk(DeviceType::Microphone, 512, 4.032 + (k + 1) * 0.032));
  }
  // 16,000 samples are one second at 16 kHz; the refund has to be larger than that here.
  EXPECT_GT(p->mixer().mic_clock().budget_dropped, 16000u);
  p->flush_remaining_audio();
  EXPECT_TRUE(logs.any_starting_with(LogLevel::Warn, "[MIXER] summary clock=sample"));
}

// ---- The thread and its manager --------------------------------------------------------------------------------

class ManagerTest : public PipelineTest {
 protected:
  PipelineStartArgs args() {
    // The microphone, system and echo-cancelled outputs are left unset, so these tests follow only
    // the mix and the transcription.
    PipelineStartArgs a;
    a.state = state;
    a.transcription = out.tx.first;
    a.mixed = out.mixed.first;
    return a;
  }
};

TEST_F(ManagerTest, ACloseAfterAFlushDoesNotFlushAgainAndACloseWithoutOneDoes) {
  // Either way the log must show exactly one flush. A second would repeat the tail handling; none
  // at all would lose the 4,000 samples, which are too few to leave the mixer by themselves.
  for (bool flush_first : {true, false}) {
    util::testing::LogCapture logs;
    AudioPipelineManager manager;
    ASSERT_TRUE(manager.start(args(), seams()));
    ASSERT_TRUE(state->send_audio_chunk(data_chunk(DeviceType::Microphone, 4000, 0.25)));
    if (flush_first) {
      EXPECT_EQ(manager.force_flush(std::chrono::seconds(30)), FlushOutcome::Acknowledged);
    }
    // Removing the sender closes the pipeline's input, which lets its loop finish before stop()
    // waits for it.
    state->set_audio_sender(std::nullopt);
    EXPECT_TRUE(manager.stop());
    EXPECT_FALSE(manager.running());
    EXPECT_EQ(logs.count_containing("Flushing remaining audio from pipeline (processed 1 chunks)"), 1u);
    EXPECT_EQ(logs.count_containing("VAD-driven audio pipeline ended"), 1u);
    auto mixed = drain(out.mixed.second);
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].data.size(), 4000u);
  }
  // After the run the pipeline's outputs are gone: the transcription channel is closed for its reader.
  out.tx.first.reset();
  EXPECT_TRUE(out.tx.second.closed());
}

TEST_F(ManagerTest, WithoutInputTheLoopStillWakesAndWithoutADetectorAudioIsStillRecorded) {
  util::testing::LogCapture logs;
  std::vector<session::RecordingNotice> notices;
  AudioPipelineManager manager;
  // The sink is set before start(), because the notice is already expected when start() returns.
  manager.set_notice_sink([&notices](const session::RecordingNotice& n) { notices.push_back(n); });
  auto s = seams();
  s.vad_creator = vad_creator([](const VadRunnerSettings&) -> util::Result<std::unique_ptr<VadRunner>> {
    return util::fail("model file missing");
  });
  // The short receive limit makes the loop wake every 10 ms even though no chunk arrives.
  s.receive_limit = std::chrono::milliseconds(10);
  auto a = args();
  a.speaker_id.emplace();  // channel mode asked for, but there is no detector at all
  ASSERT_TRUE(manager.start(std::move(a), std::move(s)));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "live_transcription_off");
  EXPECT_EQ(logs.count_containing("Live transcription is off for this recording: VAD processor creation failed: "
                                  "Failed to create VAD session: model file missing"),
            2u);  // the construction's error and the manager's warning

  // No input: the gauge keeps being updated by the waking loop.
  for (int i = 0; i < 500 && gauge.last_update_ms.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The value counts updates, so reaching 3 without input shows that the loop does not block on an
  // empty channel.
  EXPECT_GE(gauge.last_update_ms.load(), 3u);

  ASSERT_TRUE(state->send_audio_chunk(data_chunk(DeviceType::Microphone, 9600, 0.6)));
  ASSERT_TRUE(state->send_audio_chunk(data_chunk(DeviceType::System, 9600, 0.6)));
  EXPECT_EQ(manager.force_flush(std::chrono::seconds(30)), FlushOutcome::Acknowledged);
  state->set_audio_sender(std::nullopt);
  EXPECT_TRUE(manager.stop());
  EXPECT_EQ(drain(out.mixed.second).size(), 1u);
  EXPECT_TRUE(drain(out.tx.second).empty());
  EXPECT_EQ(gauge.tracks_seen.load(), 3u);
  // 9,600 samples at 16 kHz last 600,000 microseconds.
  EXPECT_EQ(gauge.avg_chunk_us.load(), 600000u);
  EXPECT_EQ(manager.force_flush(), FlushOutcome::NoSender);
}

}  // namespace
}  // namespace corvane::audio::pipeline

// ---- End to end: real detectors and canceller ------------------------------------------------------------------

namespace corvane::audio::pipeline {
namespace {

// Speech of `text` placed at [from_s, from_s + 3 s) of an 8 s track.
std::vector<float> placed(const std::string& text, double from_s) {
  // An empty result means that no speech could be made, and the caller skips the test. Speech is
  // cut at 3 s, so from_s may be at most 5 for it to fit in the track.
  auto voice = audio::testing::spoken_16k(text);
  std::vector<float> out(8 * 16000, 0.0f);
  if (voice.empty()) return {};
  const auto begin = static_cast<std::size_t>(from_s * 16000);
  for (std::size_t i = 0; i < voice.size() && i < 3 * 16000; ++i) out[begin + i] = voice[i];
  return out;
}

// The first sample above 0.02 counts as the onset, which passes over faint noise. A silent track
// gives 0.
double onset_s(const std::vector<float>& track) {
  for (std::size_t i = 0; i < track.size(); ++i) {
    if (std::abs(track[i]) > 0.02f) return static_cast<double>(i) / 16000.0;
  }
  return 0.0;
}

class EndToEndTest : public PipelineTest {
 protected:
  // Feeds both tracks as 512-sample chunks timed by sample count; answers the transcription chunks.
  std::vector<AudioChunk> run_both(const std::vector<float>& mic, const std::vector<float>& sys,
                                   std::size_t& mixed_samples) {
    // No detector factories are set here, unlike in seams(), so the pipeline creates the real
    // ones.
    PipelineSeams s;
    s.vad_settings = config::vad_config::VadConfigData{};
    s.gauge = &gauge;
    auto p = make(true, true, std::move(s));
    EXPECT_TRUE(p->has_channel_detector());
    EXPECT_TRUE(p->has_canceller());
    // The 8 s tracks hold 128,000 samples, exactly 250 chunks, so no rest is left out. The loop is
    // bounded by the microphone track, and the system track must be at least as long.
    for (std::size_t off = 0; off + 512 <= mic.size(); off += 512) {
      const double t = static_cast<double>(off + 512) / 16000.0;
      AudioChunk m = data_chunk(DeviceType::Microphone, 0, t);
      m.data.assign(mic.begin() + off, mic.begin() + off + 512);
      p->handle_chunk(std::move(m));
      AudioChunk y = data_chunk(DeviceType::System, 0, t);
      y.data.assign(sys.begin() + off, sys.begin() + off + 512);
      p->handle_chunk(std::move(y));
    }
    // The flush brings out the last speech segment and the mixer's tail before the channels are
    // read.
    p->handle_chunk(session::flush_marker());
    mixed_samples = 0;
    for (const auto& c : drain(out.mixed.second)) mixed_samples += c.data.size();
    return drain(out.tx.second);
  }
};

TEST_F(EndToEndTest, EachSideIsTranscribedAsItsOwnSpeakerAndEchoIsNotTakenForTheMicrophone) {
  auto mic = placed("Good morning everyone, let us look at the plan for this week.", 0.0);
  auto sys = placed("Thank you, the numbers for the second quarter are ready now.", 4.0);
  if (mic.empty() || sys.empty()) GTEST_SKIP() << "espeak-ng or sox missing";

  std::size_t mixed = 0;
  auto segments = run_both(mic, sys, mixed);
  EXPECT_GE(mixed, mic.size());  // the whole input, with the tail
  ASSERT_GE(segments.size(), 2u);
  EXPECT_EQ(segments.front().device_label, "mic");
  EXPECT_NEAR(segments.front().timestamp, onset_s(mic), 0.5);
  auto first_system = std::find_if(segments.begin(), segments.end(),
                                   [](const AudioChunk& c) { return c.device_label == "system"; });
  ASSERT_NE(first_system, segments.end());
  EXPECT_NEAR(first_system->timestamp, onset_s(sys), 0.5);

  // The system voice heard again in the microphone, 20 ms late and 10 dB down.
  Outputs fresh;
  // New channels keep the segments of the first run out of the second one's results.
  out = std::move(fresh);
  auto echoed = mic;
  // 10 dB down is a factor of 10^(-0.5), about 0.32, and the delay of 320 samples is 20 ms at 16
  // kHz.
  const float gain = std::pow(10.0f, -10.0f / 20.0f);
  for (std::size_t i = 320; i < echoed.size(); ++i) echoed[i] += gain * sys[i - 320];
  segments = run_both(echoed, sys, mixed);
  for (const auto& c : segments) {
    if (c.device_label != "mic") continue;
    const double end = c.timestamp + static_cast<double>(c.data.size()) / 16000.0;
    // The microphone's own speech ends by 3 s and the system speaks from 4 s to 7 s, so a
    // microphone segment starting in that range could come only from the echo.
    EXPECT_FALSE(c.timestamp > 4.0 && c.timestamp < 7.0) << "mic segment at " << c.timestamp << "-" << end;
  }
}

}  // namespace
}  // namespace corvane::audio::pipeline
