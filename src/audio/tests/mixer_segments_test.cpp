/*
 * Checks the path from captured samples to transcription chunks, stage by stage. The mixer ring
 * lines up the microphone and system tracks and cuts windows of equal length from them; detector
 * settings choose a voice detector; comfort noise fills silent blocks; and the segment emitter
 * filters, places and sends speech segments over a channel. Detector creation uses scripted
 * runners, and most inputs are constant-valued buffers, so the expected sample counts can be
 * worked out by hand at 16,000 samples per second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "audio/common/speaker_degraded.h"
#include "audio/pipeline/mixer_ring.h"
#include "audio/pipeline/speech_segments.h"
#include "audio/tests/scripted_vad_runner.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::pipeline {
namespace {
using session::DeviceType;
using util::LogLevel;

constexpr DeviceType MIC = DeviceType::Microphone;
constexpr DeviceType SYS = DeviceType::System;

std::vector<float> filled(std::size_t n, float v) { return std::vector<float>(n, v); }

// ---- Mixer ---------------------------------------------------------------------------------------------------

TEST(MixerRing, LegacyClockWithOnlyTheMicrophoneGivesAWindowPer9600SamplesWithASilentSystemHalf) {
  AudioMixerRingBuffer ring(16000, false);
  // A window is 0.6 s at 16,000 Hz, and the ring holds eight of them per track.
  EXPECT_EQ(ring.window(), 9600u);
  EXPECT_EQ(ring.capacity(), 76800u);
  std::size_t fed = 0, windows = 0;
  for (int i = 0; i < 40; ++i) {
    ring.add_samples(0.0, MIC, filled(512, 0.25f));
    fed += 512;
    while (auto w = ring.extract_window()) {
      ++windows;
      EXPECT_EQ(w->mic, filled(9600, 0.25f));
      EXPECT_EQ(w->system, filled(9600, 0.0f));
    }
    // Windows come as soon as they are full: 18 chunks give 9,216 samples and no window, the 19th
    // reaches 9,728 and yields the first.
    EXPECT_EQ(windows, fed / 9600);
  }
}

TEST(MixerRing, SampleClockPadsASilentTrackOnceTheOtherLeadsByTwoSeconds) {
  AudioMixerRingBuffer ring(16000, true);
  std::size_t fed = 0, windows = 0;
  for (int k = 0; k < 80; ++k) {
    ring.add_samples((k + 1) * 0.032, MIC, filled(512, 0.5f));
    fed += 512;
    while (auto w = ring.extract_window()) {
      ++windows;
      EXPECT_EQ(w->system, filled(9600, 0.0f));
    }
    // Below a lead of 2 s the quiet track may just be late, so nothing is padded or cut. Chunk 62
    // reaches 31,744; chunk 63 reaches 32,256 and releases three windows at once.
    if (fed < 32000) {
      EXPECT_EQ(windows, 0u) << fed;
      EXPECT_FALSE(ring.sys_clock().padding);
    }
  }
  // Declared silent at the first chunk that made the lead reach 32,000, then padded along with every chunk.
  EXPECT_TRUE(ring.sys_clock().padding);
  EXPECT_EQ(ring.sys_clock().absent_episodes, 1u);
  // Padding covers the whole lead from the first sample, not just the part beyond 2 s, so both
  // tracks end level.
  EXPECT_EQ(ring.sys_clock().zeros_inserted, fed);
  EXPECT_EQ(windows, fed / 9600);
  EXPECT_EQ(ring.mic_len(), ring.sys_len());

  // The silent track resumes: its padding stops and its chunks go straight in.
  ring.add_samples(80 * 0.032, SYS, filled(512, 0.1f));
  EXPECT_FALSE(ring.sys_clock().padding);
  // The zeros already inserted are not taken back, so the resumed track runs ahead by exactly its
  // own chunk.
  EXPECT_EQ(ring.sys_len(), ring.mic_len() + 512);
}

// Both tracks deliver in step for 0.6 s; the microphone's timestamps run `mic_later_s` behind the system's.
void feed_in_step(AudioMixerRingBuffer& ring, double mic_later_s) {
  for (int k = 0; k < 20; ++k) {
    const double t = (k + 1) * 0.032;
    // The sign of mic_later_s picks the track whose timestamps are moved later; the other keeps t.
    // Twenty chunks of 512 samples come to 0.64 s.
    ring.add_samples(t + std::max(mic_later_s, 0.0), MIC, filled(512, 0.1f));
    ring.add_samples(t + std::max(-mic_later_s, 0.0), SYS, filled(512, 0.1f));
  }
}

TEST(MixerRing, AlignmentInsertsTheAnchorOffsetAsZerosOnTheEarlierSide) {
  {
    AudioMixerRingBuffer ring(16000, true);
    feed_in_step(ring, 0.1);
    // 0.1 s at 16,000 Hz is 1,600 samples. The zeros go to the track with the later timestamps,
    // here the microphone.
    EXPECT_EQ(ring.mic_clock().zeros_inserted, 1600u);
    EXPECT_EQ(ring.sys_clock().zeros_inserted, 0u);
    EXPECT_EQ(ring.mic_len(), ring.sys_len() + 1600);
  }
  {
    AudioMixerRingBuffer ring(16000, true);
    feed_in_step(ring, -0.1);
    EXPECT_EQ(ring.sys_clock().zeros_inserted, 1600u);
    EXPECT_EQ(ring.mic_clock().zeros_inserted, 0u);
  }
  {
    AudioMixerRingBuffer ring(16000, true);
    feed_in_step(ring, 0.02);  // inside the 30 ms tolerance
    EXPECT_EQ(ring.mic_clock().zeros_inserted + ring.sys_clock().zeros_inserted, 0u);
  }
}

TEST(MixerRing, AnOwedSkipLargerThanAChunkDiscardsTheChunkAndKeepsTheRest) {
  AudioMixerRingBuffer ring(16000, true);
  // The system delivers alone (no valid timestamps): the microphone is padded and its zeros are budgeted.
  for (int k = 0; k < 80; ++k) ring.add_samples(0.0, SYS, filled(500, 0.2f));
  EXPECT_EQ(ring.mic_clock().drop_budget, 40000u);
  while (ring.extract_window()) {
  }
  ASSERT_EQ(ring.mic_len(), 1600u);
  // Taking back 4,600 zeros: 1,600 from the ring now, 3,000 owed by the next chunks.
  ring.shift_later(4600);
  EXPECT_EQ(ring.mic_len(), 0u);
  EXPECT_EQ(ring.mic_clock().owed_skip, 3000u);
  EXPECT_EQ(ring.mic_clock().budget_dropped, 4600u);
  // The whole chunk goes towards the 3,000 owed, leaving 1,000. It still counts as received
  // although none of it enters the ring.
  ring.add_samples(0.0, MIC, filled(2000, 0.3f));
  EXPECT_EQ(ring.mic_len(), 0u);
  EXPECT_EQ(ring.mic_clock().owed_skip, 1000u);
  EXPECT_EQ(ring.mic_clock().received, 2000u);
}

TEST(MixerRing, ARingBeyondEightWindowsLosesItsOldestSamples) {
  util::testing::LogCapture logs;
  AudioMixerRingBuffer ring(16000, false);
  std::vector<float> numbered(76800);
  // Each sample carries its own index, so the front of the next window shows which end was
  // dropped. Floats hold integers of this size exactly.
  for (std::size_t i = 0; i < numbered.size(); ++i) numbered[i] = static_cast<float>(i);
  ring.add_samples(0.0, MIC, numbered);
  EXPECT_EQ(ring.mic_overflow_dropped(), 0u);
  ring.add_samples(0.0, MIC, filled(1, -1.0f));
  EXPECT_EQ(ring.mic_overflow_dropped(), 1u);
  EXPECT_EQ(ring.mic_len(), 76800u);
  EXPECT_EQ(logs.count_containing(" Microphone buffer overflow: 76801 > 76800 samples, dropping oldest 1 samples"),
            1u);
  auto w = ring.extract_window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->mic.front(), 1.0f);  // sample 0 was the one dropped

  // The window just taken left the system side empty, so these 76,802 samples alone exceed the
  // capacity by two.
  ring.add_samples(0.0, SYS, filled(76802, 0.1f));
  EXPECT_EQ(ring.sys_overflow_dropped(), 2u);
  EXPECT_TRUE(logs.any_starting_with(LogLevel::Error, " SYSTEM AUDIO BUFFER OVERFLOW: 76802 > 76800"));
}

TEST(MixerRing, MixAddsAndClipsToTheSign) {
  struct Case {
    std::vector<float> mic, sys, out;
  };
  // The sum is clipped to 1 with its sign kept, as 0.8 + 0.5 gives 1.0. A shorter or empty side
  // counts as zeros, and the output has the longer length.
  for (const auto& c : std::vector<Case>{{{0.8f}, {0.5f}, {1.0f}},
                                         {{-0.7f}, {-0.6f}, {-1.0f}},
                                         {{0.2f, 0.3f}, {0.1f}, {0.3f, 0.3f}},
                                         {{}, {0.4f, -0.2f}, {0.4f, -0.2f}}}) {
    const auto out = mix_window(c.mic, c.sys);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-6);
  }
}

TEST(MixerRing, StopTailPadsTheShortRingAndCutsWindows) {
  AudioMixerRingBuffer ring(16000, true);
  ring.add_samples(1.0, MIC, filled(5000, 0.1f));
  ring.add_samples(1.5, SYS, filled(12000, 0.2f));
  EXPECT_FALSE(ring.extract_window());
  EXPECT_DOUBLE_EQ(ring.tail_timestamp(), 1.5);
  // The 5,000 microphone samples are padded by 7,000 to match the system's 12,000. That gives one
  // full window of 9,600 and a last one of 2,400, so nothing is lost at the stop.
  auto first = ring.take_tail_window();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mic.size(), 9600u);
  EXPECT_EQ(ring.end_pad(), 7000u);
  auto second = ring.take_tail_window();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->system.size(), 2400u);
  EXPECT_FALSE(ring.take_tail_window());
  // The padding is added once; asking again after the last window does not increase it.
  EXPECT_EQ(ring.end_pad(), 7000u);
}

// ---- Detector settings and creation -------------------------------------------------------------------------

class VadSettingsFile : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    const auto path = dir.path() / "vad_config.json";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned.
    std::ofstream(path) << text;
    return path;
  }
  util::testing::TempDir dir;
};

TEST_F(VadSettingsFile, KeysAreReadOneByOneAndBadFilesGiveTheDefaults) {
  auto only_disabled = load_vad_settings(write(R"({"enabled": false})"));
  EXPECT_FALSE(only_disabled.enabled);
  EXPECT_EQ(only_disabled.redemption_time_ms, 500u);
  EXPECT_EQ(only_disabled.prefill_frames, 14u);

  // A wrong value costs only its own key: the negative and the fractional count fall back to their
  // defaults, while the integer 1 is accepted for the float threshold.
  auto odd = load_vad_settings(write(R"({"prefill_frames": -3, "onset_frames": 2.5, "speech_threshold": 1})"));
  EXPECT_EQ(odd.prefill_frames, 14u);
  EXPECT_EQ(odd.onset_frames, 1u);
  EXPECT_EQ(odd.speech_threshold, 1.0f);

  util::testing::LogCapture logs;
  EXPECT_EQ(load_vad_settings(write("{not json")), config::vad_config::VadConfigData{});
  EXPECT_EQ(load_vad_settings(dir.path() / "missing.json"), config::vad_config::VadConfigData{});
  EXPECT_EQ(load_vad_settings(std::nullopt), config::vad_config::VadConfigData{});
  // Broken text, a missing file and no path at all each log the line once and yield the defaults,
  // not an error.
  EXPECT_EQ(logs.count_containing(" Using default VAD config (file not found or invalid)"), 3u);
}

TEST(CreateVad, EnabledPicksTwoLayerDisabledPicksContinuousAndNoRunnerIsAnInitError) {
  const auto silent = testing::scripted_factory(testing::speech_between(1000, 1001));
  auto two_layer = create_vad(16000, true, {}, 500, silent);
  ASSERT_TRUE(two_layer);
  EXPECT_TRUE(two_layer->is_two_layer());
  auto continuous = create_vad(16000, false, {}, 500, silent);
  ASSERT_TRUE(continuous);
  EXPECT_TRUE(continuous->is_continuous());

  util::testing::LogCapture logs;
  VadRunnerFactory broken = [](const VadRunnerSettings&) -> util::Result<std::unique_ptr<VadRunner>> {
    return util::fail("no model");
  };
  auto none = create_vad(16000, true, {}, 500, broken);
  ASSERT_FALSE(none);
  EXPECT_EQ(logs.count_containing("Failed to create SmoothedVAD processor: "), 1u);
  // rfind with position 0 returns 0 only when the text starts with this prefix.
  EXPECT_EQ(none.error().display().rfind("VAD processor creation failed: ", 0), 0u);
  EXPECT_TRUE(VadProcessor().is_off());
}

// ---- Comfort noise --------------------------------------------------------------------------------------------

TEST(ComfortNoise, SilenceBecomesTheIndexedNoiseAndLoudBlocksStay) {
  struct Golden {
    std::uint32_t k;
    float value;
  };
  // The noise depends on the index alone, so exact values can be pinned and a segment gets the
  // same noise each time.
  for (const auto& g : std::vector<Golden>{{0, -0.0010000000474974513f},
                                           {1, -0.0003063410404138267f},
                                           {2, 0.0003882640739902854f},
                                           {479, -0.0006222451920621097f},
                                           {480, 0.000316947465762496f},
                                           {100000, 0.00031203380785882473f}}) {
    EXPECT_EQ(comfort_noise_at(g.k), g.value) << g.k;
  }

  std::vector<float> silence(1000, 0.0f);
  apply_comfort_noise(silence, 16000);
  // 1,000 is not a multiple of the 480-sample block, so this also covers the last 40 samples,
  // which must be filled as well.
  for (std::size_t i = 0; i < silence.size(); ++i) ASSERT_EQ(silence[i], comfort_noise_at(i));

  // A loud first block, a quiet second one: only the quiet block is replaced, with indices of the whole segment.
  std::vector<float> mixed(960);
  for (std::size_t i = 0; i < 480; ++i) mixed[i] = 0.5f * std::sin(0.1f * static_cast<float>(i));
  // Copied beforehand because the noise is written into the buffer in place.
  const auto loud = std::vector<float>(mixed.begin(), mixed.begin() + 480);
  apply_comfort_noise(mixed, 16000);
  EXPECT_EQ(std::vector<float>(mixed.begin(), mixed.begin() + 480), loud);
  EXPECT_EQ(mixed[480], comfort_noise_at(480));
  EXPECT_EQ(mixed[959], comfort_noise_at(959));
}

// ---- Segments to transcription ---------------------------------------------------------------------------------

class SegmentEmitterTest : public ::testing::Test {
 protected:
  // The degraded state is global, so it is cleared on both sides of a test to keep labels from
  // depending on test order.
  void SetUp() override { common::reset_speaker_degraded(); }
  void TearDown() override { common::reset_speaker_degraded(); }

  static SpeechSegment segment(std::size_t samples, double start_ms) {
    // At 16,000 Hz a millisecond is 16 samples, so 800 samples last 50 ms.
    return {.samples = filled(samples, 0.3f),
            .start_ms = start_ms,
            .end_ms = start_ms + static_cast<double>(samples) / 16.0};
  }
  static TaggedSpeechSegment tagged(std::size_t samples, double start_ms, Side side) {
    return {segment(samples, start_ms), side};
  }
  std::vector<session::AudioChunk> received() {
    std::vector<session::AudioChunk> out;
    while (auto c = channel.second.try_receive()) out.push_back(std::move(*c));
    return out;
  }

  // Must stay declared before the emitter, which is initialised from its sending half.
  std::pair<session::AudioChunkSender, session::AudioChunkReceiver> channel = session::make_chunk_channel();
  SegmentEmitter emitter{channel.first};
};

TEST_F(SegmentEmitterTest, LegacySegmentsUnder800SamplesAreDroppedAndTheRestSentInSequence) {
  util::testing::LogCapture logs;
  // 800 samples is the lowest length that passes. Dropped segments count as candidates but use no
  // sequence number, so the two sent get ids 0 and 1.
  emitter.emit_legacy({segment(799, 0), segment(800, 1000), segment(1600, 2500)}, false);
  emitter.emit_legacy({segment(799, 5000)}, true);
  const auto& a = emitter.accounting();
  EXPECT_EQ(a.candidates, 4u);
  EXPECT_EQ(a.too_short, 2u);
  EXPECT_EQ(a.sent, 2u);
  EXPECT_EQ(logs.count_containing(" Skipping short final segment: 49.9ms (799 samples < 800)"), 1u);
  auto chunks = received();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].chunk_id, 0u);
  EXPECT_EQ(chunks[1].chunk_id, 1u);
  EXPECT_DOUBLE_EQ(chunks[1].timestamp, 2.5);
  EXPECT_EQ(chunks[0].device_label, "mic");
  EXPECT_EQ(chunks[0].device_type, DeviceType::Microphone);
  EXPECT_EQ(chunks[0].sample_rate, 16000u);
  EXPECT_EQ(emitter.sequence(), 2u);

  common::raise_degraded(common::MIC_DEGRADED, common::MIC_DEGRADED_REASON,
                         common::DEGRADED_REASON_AEC_REFERENCE_STARVED);
  // While the microphone is marked degraded, a legacy chunk is still sent but carries no device
  // label.
  emitter.emit_legacy({segment(800, 0)}, false);
  chunks = received();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_FALSE(chunks[0].device_label.has_value());

  // A closed transcription channel counts failures and leaves the sequence where it was.
  channel.second = session::AudioChunkReceiver();
  // Replacing the receiver closed the channel. The sequence stays at 3, from the two chunks sent
  // first and the unlabelled one, so a refused chunk leaves no gap in the ids.
  emitter.emit_legacy({segment(800, 0)}, false);
  EXPECT_EQ(emitter.accounting().send_failed, 1u);
  EXPECT_EQ(emitter.sequence(), 3u);
}

// Every chunk sent is told to the hook with its span, also one the closed channel refuses: speech the live worker
// never took still counts as handed over, for the stop's transcript gap.
TEST_F(SegmentEmitterTest, TheSentHookHearsEverySpanAlsoARefusedOne) {
  std::vector<std::pair<double, double>> spans;
  emitter.set_sent_hook([&spans](double start_s, double end_s) { spans.emplace_back(start_s, end_s); });
  // The hook is not told of the 799-sample segment, which is dropped before sending. The other
  // lasts 1,600 / 16,000 = 0.1 s and is reported in seconds.
  emitter.emit_legacy({segment(799, 0), segment(1600, 1000)}, false);
  channel.second = session::AudioChunkReceiver();
  emitter.emit_legacy({segment(8000, 3000)}, true);
  EXPECT_EQ(emitter.accounting().send_failed, 1u);
  const std::vector<std::pair<double, double>> expected{{1.0, 1.1}, {3.0, 3.5}};
  ASSERT_EQ(spans.size(), expected.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_NEAR(spans[i].first, expected[i].first, 1e-9);
    EXPECT_NEAR(spans[i].second, expected[i].second, 1e-9);
  }
}

TEST_F(SegmentEmitterTest, ChannelSegmentsAreClampedOntoTheTimelineAndSentInStartOrder) {
  util::testing::LogCapture logs;
  // H = 10 s. Microphone origin 10.2 s: a segment at 0 on its clock lands at -0.2 s. System origin 10 s: a 1 s
  // segment at 9.6 s would end after H.
  const ProjectionTimes times{.h = 10.0, .mic_origin = 10.2, .sys_origin = 10.0};
  // A segment lands at its own time plus h minus its side's origin. The system one would run from
  // 9.6 to 10.6 s, so its start moves back to 9.0 and its samples stay whole. The 700-sample one
  // would land at -0.1 s, yet zero_clamps stays 1: short segments leave before clamping is
  // counted.
  emitter.emit_channel({tagged(16000, 9600, Side::System), tagged(800, 0, Side::Microphone),
                        tagged(700, 100, Side::Microphone)},
                       std::nullopt, times, "channel VAD segment", false);
  const auto& a = emitter.accounting();
  EXPECT_EQ(a.zero_clamps, 1u);
  EXPECT_EQ(a.end_clamps, 1u);
  EXPECT_EQ(a.too_short, 1u);
  auto chunks = received();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].device_label, "mic");
  EXPECT_DOUBLE_EQ(chunks[0].timestamp, 0.0);
  EXPECT_EQ(chunks[1].device_label, "system");
  EXPECT_EQ(chunks[1].device_type, DeviceType::System);
  EXPECT_NEAR(chunks[1].timestamp, 9.0, 1e-9);
  // The counts in the line are running totals. The system's end clamp is already included, so
  // segments are projected in the order given and sorted by start afterwards.
  EXPECT_EQ(logs.count_containing("channel projection clamp: context=channel VAD segment device=Microphone "
                                  "start=0.000s duration=0.050s zero_clamps=1 end_clamps=1"),
            1u);

  // Equal starts keep their order after the gate.
  std::vector<TaggedSpeechSegment> ties{tagged(800, 2000, Side::System), tagged(900, 2000, Side::System)};
  emitter.emit_channel(std::move(ties), std::nullopt, {.h = 10.0, .sys_origin = 10.0}, "channel VAD segment", false);
  chunks = received();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].data.size(), 800u);
  EXPECT_EQ(chunks[1].data.size(), 900u);
}

TEST_F(SegmentEmitterTest, ClampLinesAreWrittenForTheFirstFiveAndThenEveryHundredth) {
  util::testing::LogCapture logs;
  for (int i = 0; i < 205; ++i) {
    // The start lands at 10 - 11 = -1 s, so each call clamps once. Calls 1 to 5, 100 and 200 write
    // a line, seven in all, while the counter keeps the full number.
    emitter.emit_channel({tagged(800, 0, Side::System)}, std::nullopt, {.h = 10.0, .sys_origin = 11.0}, "x", false);
  }
  EXPECT_EQ(emitter.accounting().zero_clamps, 205u);
  EXPECT_EQ(logs.count_containing("channel projection clamp: "), 7u);
}

TEST_F(SegmentEmitterTest, TheEchoGateDropsMicrophoneSpeechWhileTheSystemTalks) {
  // The system's speech span of 0 to 5,000 ms covers the microphone segment's 0 to 100 ms, so that
  // one is taken for echo. The gate leaves the system segment alone.
  emitter.emit_channel({tagged(1600, 0, Side::Microphone), tagged(1600, 0, Side::System)}, SpeechSpan{0.0, 5000.0},
                       {.h = 5.0}, "x", false);
  EXPECT_EQ(emitter.accounting().echo_dropped, 1u);
  auto chunks = received();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].device_label, "system");
}

}  // namespace
}  // namespace corvane::audio::pipeline
