/*
 * Tests AecJoiner, which pairs microphone and speaker samples into equal frames, and AecProcessor,
 * which runs such frames through an echo canceller. The joiner tests never sleep: they pass in a
 * time that the fixture holds and they advance by hand, then check the pairs, counters, log
 * messages and process-wide degraded flags. The processor tests use a scripted canceller to
 * observe framing, cleaning and fallbacks. The last test instead runs the processor that create
 * builds on synthesized speech and measures how much echo remains.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/common/speaker_degraded.h"
#include "audio/pipeline/aec_joiner.h"
#include "audio/pipeline/aec_processor.h"
#include "audio/tests/speech_fixture.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::pipeline {
namespace {
using namespace std::chrono_literals;
using util::LogLevel;

// Log target of the joiner; counting by it keeps messages from other modules out of the totals.
constexpr std::string_view JOINER = "corvane::audio::pipeline::aec_joiner";

class AecJoinerTest : public ::testing::Test {
 protected:
  // The degraded flags are globals that outlive a joiner, so a latch left by one test would show
  // up in the next. Clearing them afterwards too protects tests outside this fixture.
  void SetUp() override { common::reset_speaker_degraded(); }
  void TearDown() override { common::reset_speaker_degraded(); }

  // Must stay declared before `now`, which is initialized from it.
  AecJoiner::Instant t0{std::chrono::hours(1)};
  AecJoiner::Instant now = t0;

  // Pops every pair available now; answers them.
  std::vector<AecPair> drain(AecJoiner& j) {
    std::vector<AecPair> out;
    while (auto p = j.pop_pair_tagged_at(now)) out.push_back(std::move(*p));
    return out;
  }
};

// Time stands still here, so pairs come from full buffers alone. The target is 120 ms at 16 kHz,
// 1,920 samples, and the buffer limit is five targets. Of the 20,000 samples a side, ten pairs use
// 19,200 and 800 stay buffered.
TEST_F(AecJoinerTest, AlternatingChunksPairWithoutFallback) {
  util::testing::LogCapture logs;
  AecJoiner j(120, 16000, t0);
  EXPECT_EQ(j.target_samples(), 1920u);
  EXPECT_EQ(j.max_buffer_samples(), 9600u);
  std::vector<AecPair> pairs;
  for (int i = 0; i < 40; ++i) {
    if (i % 2 == 0) {
      j.push_mic(std::vector<float>(1000, 0.1f));
    } else {
      j.push_spk(std::vector<float>(1000, 0.2f));
    }
    for (auto& p : drain(j)) pairs.push_back(std::move(p));
    // A pair comes out as soon as both sides hold 1,920 samples.
    EXPECT_LT(std::min(j.mic_buffered(), j.spk_buffered()), 1920u);
  }
  EXPECT_EQ(pairs.size(), 10u);  // 20,000 samples a side
  for (const auto& p : pairs) {
    EXPECT_FALSE(p.silenced.has_value());
    EXPECT_EQ(p.mic.size(), 1920u);
    EXPECT_EQ(p.spk, std::vector<float>(1920, 0.2f));
  }
  EXPECT_EQ(logs.messages(LogLevel::Warn, JOINER).size(), 0u);
}

// A side that has never delivered is not treated as one that broke: its half of each pair is
// filled with zeros, yet no degraded flag is set however long this lasts. Each push is exactly one
// target, so pairs start with the third push and two targets of microphone audio stay behind as
// slack.
TEST_F(AecJoinerTest, ASideNeverHeardIsFilledButNeverLatchedWithOneWarnAMinute) {
  util::testing::LogCapture logs;
  std::size_t fills = 0;
  {
    AecJoiner j(120, 16000, t0);
    // 150 s of microphone audio in 120 ms chunks, no system audio at all.
    for (int i = 0; i < 1250; ++i) {
      now += 120ms;
      j.push_mic(std::vector<float>(1920, 0.1f));
      for (auto& p : drain(j)) {
        EXPECT_EQ(p.silenced, SilencedSide::Spk);
        EXPECT_EQ(p.spk, std::vector<float>(1920, 0.0f));
        ++fills;
      }
    }
    EXPECT_EQ(fills, 1250u - 2);  // the first three targets wait, then one pair per chunk
    EXPECT_EQ(j.spk_fill_total(), fills * 1920);
    EXPECT_FALSE(j.degraded_latched());
    // First fire, then the summaries at about 60 s and 120 s.
    EXPECT_EQ(logs.messages(LogLevel::Warn, JOINER).size(), 3u);
    EXPECT_GT(logs.count_containing("Asymmetric-liveness gate suppressed Spk fire"), 0u);
  }
  // The inner block has destroyed the joiner, and its destructor logs the fills not yet
  // summarized, which raises the count from 3 to 4.
  EXPECT_EQ(logs.messages(LogLevel::Warn, JOINER).size(), 4u);  // the pending summary at the end
  EXPECT_FALSE(common::SPK_DEGRADED.load());
}

// The leftover sizes straddle the limit: 100 and 239 samples count as starved, 240 (15 ms, an
// eighth of a target) does not. A starved side latches at the 30th filled pair and not at the
// 29th.
TEST_F(AecJoinerTest, AStoppedSideLatchesDegradedOnlyWhenStarved) {
  for (std::size_t left : {100u, 239u, 240u}) {
    // The fixture resets only between tests; without this the latch from the 239 case would still
    // be set in the 240 case.
    common::reset_speaker_degraded();
    util::testing::LogCapture logs;
    AecJoiner j(120, 16000, t0);
    // Five full pairs first make the system side one that has been heard, which sets this test
    // apart from the never-heard case above.
    for (int i = 0; i < 5; ++i) {
      j.push_mic(std::vector<float>(1920, 0.1f));
      j.push_spk(std::vector<float>(1920, 0.1f));
      drain(j);
    }
    j.push_spk(std::vector<float>(left, 0.1f));  // the system side then stops
    int fires = 0;
    bool latched_at_30 = false;
    for (int i = 0; i < 60; ++i) {
      now += 120ms;
      j.push_mic(std::vector<float>(1920, 0.1f));
      fires += static_cast<int>(drain(j).size());
      if (fires == 29) {
        EXPECT_FALSE(j.degraded_latched());
      }
      if (fires == 30) latched_at_30 = j.degraded_latched();
    }
    const bool starved = left < 240;
    EXPECT_EQ(latched_at_30, starved) << left;
    EXPECT_EQ(common::SPK_DEGRADED.load(std::memory_order_acquire), starved) << left;
    EXPECT_EQ(logs.count_containing("latching Spk side degraded for the rest of the session"), starved ? 1u : 0u);
    if (starved) {
      EXPECT_EQ(common::SPK_DEGRADED_REASON.load(), common::DEGRADED_REASON_AEC_REFERENCE_STARVED);
    }
    EXPECT_FALSE(common::MIC_DEGRADED.load());
  }
}

TEST_F(AecJoinerTest, OverflowTrimsTheOldestSamples) {
  util::testing::LogCapture logs;
  AecJoiner j(120, 16000, t0);
  std::vector<float> block(9700);
  // Each sample holds its own index, so the first sample of the popped pair tells which ones were
  // trimmed: 9,700 pushed less a limit of 9,600 drops 0 to 99 and leaves 100 in front.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
  j.push_mic(block);
  EXPECT_EQ(j.mic_buffered(), 9600u);
  EXPECT_EQ(j.mic_trimmed_total(), 100u);
  EXPECT_EQ(logs.count_containing("Mic accumulator overflow: trimming 100 oldest samples"), 1u);
  // No time has passed since the joiner was built, so the backlog alone makes it fill the silent
  // speaker side.
  auto pair = j.pop_pair_tagged_at(now);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->silenced, SilencedSide::Spk);
  EXPECT_EQ(pair->mic.front(), 100.0f);
}

// A canceller that writes a scripted output and records which entry ran.
class FakeCanceller final : public EchoCanceller {
 public:
  int with_render = 0, capture_only = 0;
  bool fail = false;
  std::size_t frame_size() const override { return 160; }
  std::string name() const override { return "fake"; }
  util::Status process(std::span<const float> capture, std::span<const float>, std::span<float> out) override {
    ++with_render;
    // Fails after counting and before writing, so a failed frame still shows in with_render but
    // leaves `out` untouched. Capture-only frames ignore `fail`.
    if (fail) return util::fail("bad frame");
    write(capture, out);
    return util::ok();
  }
  util::Status process_capture_only(std::span<const float> capture, std::span<float> out) override {
    ++capture_only;
    write(capture, out);
    return util::ok();
  }

 private:
  static void write(std::span<const float> capture, std::span<float> out) {
    // Copies the input, then spoils the first three samples with a NaN and values beyond either
    // end of [-1, 1], which the processor must turn into 0, 1 and -1. `out` must be at least as
    // long as `capture`.
    std::copy(capture.begin(), capture.end(), out.begin());
    out[0] = std::numeric_limits<float>::quiet_NaN();
    out[1] = 2.0f;
    out[2] = -3.0f;
  }
};

TEST(AecProcessor, FramesLengthsCleaningAndMicOnlyPaths) {
  auto fake = std::make_unique<FakeCanceller>();
  // The processor takes ownership of the canceller; this pointer reads its counters and is valid
  // only while `p` lives.
  FakeCanceller* f = fake.get();
  auto p = AecProcessor::with_canceller(16000, std::unique_ptr<EchoCanceller>(std::move(fake)));
  ASSERT_TRUE(p.has_value());
  const std::vector<float> mic(1920, 0.5f);
  auto out = p->process(mic, std::vector<float>(1920, 0.25f));
  ASSERT_EQ(out.size(), 1920u);
  // 1,920 samples make 12 canceller frames of 160.
  EXPECT_EQ(f->with_render, 12);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], -1.0f);
  EXPECT_EQ(out[3], 0.5f);
  EXPECT_EQ(out[160], 0.0f);  // every canceller frame is cleaned
  // A speaker frame of zeros runs the microphone alone, like process_mic_only.
  EXPECT_EQ(p->process(mic, std::vector<float>(1920, 0.0f)), p->process_mic_only(mic));
  EXPECT_EQ(f->with_render, 12);
  // Two runs of 12 frames, one through process with a silent speaker and one through
  // process_mic_only.
  EXPECT_EQ(f->capture_only, 24);
  // A short microphone frame against a longer speaker frame: as many samples as the microphone holds.
  EXPECT_EQ(p->process(std::vector<float>(100, 0.5f), std::vector<float>(1920, 0.25f)).size(), 100u);
  EXPECT_TRUE(p->process({}, std::vector<float>(1920, 0.25f)).empty());
  // A failing frame passes the microphone through.
  f->fail = true;
  util::testing::LogCapture logs;
  auto passed = p->process(mic, std::vector<float>(1920, 0.25f));
  // Exact equality also shows that none of the canceller's spoiled samples reached the output.
  EXPECT_EQ(passed, mic);
  EXPECT_EQ(logs.count_containing("[AEC] Frame processing error: \"bad frame\", passing mic through"), 12u);
}

TEST(AecProcessor, CreationFailureIsReported) {
  auto p = AecProcessor::with_canceller(16000, util::Result<std::unique_ptr<EchoCanceller>>(util::fail("no module")));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), "Failed to create echo canceller: no module");
}

// A plain sum of squares, not a mean, so two energies compare only over equal numbers of samples.
double energy(std::span<const float> x) {
  double e = 0;
  for (float v : x) e += static_cast<double>(v) * v;
  return e;
}

TEST(AecProcessor, WebrtcCancelsADelayedQuieterCopyOfTheSpeaker) {
  auto voice = audio::testing::spoken_16k("The quarterly numbers look better than we expected, thanks everyone.");
  // Missing speech tools make this test fail rather than skip. Over 3 s of speech leaves at least
  // eight whole blocks to measure after the adaptation time.
  ASSERT_GT(voice.size(), 16000u * 3) << "espeak-ng and sox are needed";
  auto p = AecProcessor::create(16000);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->frame_size(), 160u);
  // The microphone hears the speaker 20 ms late at -10 dB, nothing else.
  const std::size_t delay = 320;
  const float gain = std::pow(10.0f, -10.0f / 20.0f);
  std::vector<float> mic(voice.size(), 0.0f);
  for (std::size_t i = delay; i < voice.size(); ++i) mic[i] = voice[i - delay] * gain;
  double echo_in = 0, echo_out = 0;
  // Only whole blocks are processed; a remainder shorter than 1,920 samples is dropped.
  for (std::size_t off = 0; off + 1920 <= voice.size(); off += 1920) {
    auto out = p->process(std::span(mic).subspan(off, 1920), std::span(voice).subspan(off, 1920));
    ASSERT_EQ(out.size(), 1920u);
    // Offsets are multiples of 1,920, so the first block measured starts at 32,640.
    if (off >= 32000) {  // after 2 s of adaptation
      echo_in += energy(std::span(mic).subspan(off, 1920));
      echo_out += energy(out);
    }
  }
  // Without echo in the measured part the ratio below would mean nothing.
  ASSERT_GT(echo_in, 0.0);
  // 10 dB means at most a tenth of the echo energy is left. The floor of 1e-12 avoids dividing by
  // zero when the output is all zeros.
  EXPECT_GE(10.0 * std::log10(echo_in / std::max(echo_out, 1e-12)), 10.0);
}

}  // namespace
}  // namespace corvane::audio::pipeline
