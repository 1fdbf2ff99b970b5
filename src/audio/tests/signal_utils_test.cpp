/*
 * Checks the audio pipeline's signal steps on synthetic input: high-pass filtering, loudness
 * normalization, mono downmix and sample-rate conversion. Tones are generated here and measured by
 * correlation or RMS, so most limits are stated as amplitudes and decibels. The converter runs in
 * two forms, a one-shot call and an object fed fixed-size blocks, which must agree with each
 * other. The last test hashes the raw output bytes of both forms, so even a one-bit change in a
 * result shows up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <numbers>
#include <sstream>

#include "audio/pipeline/mono_downmix.h"
#include "audio/pipeline/resampler.h"
#include "audio/pipeline/signal_filters.h"
#include "util/hash.h"
#include "util/testing/golden_file.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::pipeline {
namespace {

std::vector<float> tone(double hz, double rate, std::size_t n, double amplitude = 0.5) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

// Amplitude of the `hz` component over [from, to).
double amplitude_at(const std::vector<float>& x, double hz, double rate, std::size_t from, std::size_t to) {
  // Correlating with both a sine and a cosine makes the result independent of phase. The range
  // should hold whole cycles, or the sums keep a remainder: 2000 to 14000 at 16 kHz is 750 cycles
  // of 1 kHz.
  double s = 0, c = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    s += x[i] * std::sin(w);
    c += x[i] * std::cos(w);
  }
  return 2.0 * std::hypot(s, c) / static_cast<double>(to - from);
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(HighPassFilter, ConstantInputDecaysFromAlpha) {
  HighPassFilter filter(80.0f, 16000.0f);
  EXPECT_NEAR(filter.alpha(), 0.969541f, 1e-6);
  const std::vector<float> ones(3, 1.0f);
  auto first = filter.process(std::span(ones).first(2));
  auto next = filter.process(std::span(ones).last(1));  // memory carries over calls
  // The step from 0 to 1 comes out as alpha, and each further constant sample multiplies by alpha
  // again: 0.969541 squared is 0.940010. Had the second call started from fresh state, it would
  // return 0.969541 and fail the last check.
  EXPECT_NEAR(first[0], 0.969541f, 1e-6);
  EXPECT_NEAR(first[1], 0.940010f, 1e-6);
  EXPECT_LT(next[0], first[1]);
}

TEST(LoudnessNormalizer, DelaysByTheLimiterAndClampsToTheCeiling) {
  auto n = LoudnessNormalizer::create(1, 16000);
  ASSERT_TRUE(n.has_value());
  std::vector<float> in(160, 0.0f);
  in[0] = 0.25f;
  in[1] = 2.0f;
  in[2] = -2.0f;
  // The first 159 outputs are silent although the loud samples are already in, so the delay is 159
  // samples. The 160th output is in[0], which stays below the ceiling and is scaled by the gain
  // alone.
  auto out = n->normalize_loudness(std::span(in).first(159));
  EXPECT_EQ(out, std::vector<float>(159, 0.0f));
  auto more = n->normalize_loudness(std::span(in).last(1));
  ASSERT_EQ(more.size(), 1u);
  EXPECT_FLOAT_EQ(more[0], 0.25f * n->gain());
  auto tail = n->normalize_loudness(std::vector<float>(2, 0.0f));
  // The 2.0 and -2.0 fed in earlier come out limited to 10^(-1/20) = 0.8912509, one decibel below
  // full scale, with their signs kept.
  EXPECT_FLOAT_EQ(tail[0], 0.8912509f);
  EXPECT_FLOAT_EQ(tail[1], -0.8912509f);
  EXPECT_TRUE(n->normalize_loudness({}).empty());
}

TEST(LoudnessNormalizer, SilenceKeepsUnitGainAndSpeechLevelMovesIt) {
  auto n = LoudnessNormalizer::create(1, 16000);
  ASSERT_TRUE(n.has_value());
  n->normalize_loudness(std::vector<float>(16000 * 3, 0.0f));
  EXPECT_EQ(n->gain(), 1.0f);
  // A quiet tone (about -40 LUFS) is raised toward -23 LUFS.
  n->normalize_loudness(tone(1000, 16000, 16000 * 3, 0.01));
  EXPECT_GT(n->gain(), 3.0f);
}

TEST(MonoDownmix, AveragesFramesIncludingAShortLastOne) {
  const std::vector<float> in = {1, 3, 2, 4, 5};
  auto out = audio_to_mono_with_abort(in, 2);
  ASSERT_TRUE(out.has_value());
  // The fifth sample is a frame with one channel absent, yet it is divided by the full channel
  // count: 5 / 2 = 2.5.
  EXPECT_EQ(*out, (std::vector<float>{2, 3, 2.5}));
  EXPECT_EQ(*audio_to_mono_with_abort(in, 1), in);
}

TEST(MonoDownmix, StopFlagsAbortWithCancelWinning) {
  std::atomic<bool> pause{false}, cancel{false};
  const StopFlags flags{&pause, &cancel};
  const std::vector<float> in(8, 1.0f);
  EXPECT_TRUE(audio_to_mono_with_abort(in, 2, &flags).has_value());
  pause = true;
  EXPECT_EQ(audio_to_mono_with_abort(in, 2, &flags).error(), ResampleAbort::Paused);
  cancel = true;
  util::testing::LogCapture logs;
  EXPECT_EQ(audio_to_mono_with_abort(in, 2, &flags).error(), ResampleAbort::Cancelled);
  EXPECT_EQ(logs.count_containing("Aborting mono conversion loop: Cancelled"), 1u);
}

TEST(SincParameters, BandsByRatio) {
  struct Case {
    std::uint32_t from, to;
    const char* band;
    std::size_t len;
    SincInterpolation interpolation;
  } cases[] = {
      {48000, 16000, "Anti-aliased downsampling", 512, SincInterpolation::Cubic},
      {16000, 24000, "Moderate upsampling", 384, SincInterpolation::Cubic},
      {44100, 48000, "Small upsampling", 256, SincInterpolation::Linear},
      {16000, 48000, "High-quality upsampling", 512, SincInterpolation::Cubic},
      {24000, 16000, "Moderate downsampling", 384, SincInterpolation::Linear},
      {32000, 16000, "Anti-aliased downsampling", 512, SincInterpolation::Cubic},
  };
  // The ratio of output to input rate picks the band. 32000 to 16000 pins an edge: exactly 0.5
  // still counts as anti-aliased, while 24000 to 16000, at 0.667, is moderate.
  for (const auto& c : cases) {
    util::testing::LogCapture logs;
    const auto p = sinc_interpolation_parameters(c.from, c.to);
    EXPECT_EQ(p.band, c.band) << c.from << "->" << c.to;
    EXPECT_EQ(p.sinc_len, c.len);
    EXPECT_EQ(p.oversampling_factor, c.len);
    EXPECT_EQ(p.interpolation, c.interpolation);
    EXPECT_FLOAT_EQ(p.f_cutoff, 0.95f);
    EXPECT_EQ(logs.count_containing(std::string(c.band) + ": " + std::to_string(c.from) + "Hz"), 1u);
  }
}

// Both forms of 48 kHz -> 16 kHz: a 1 kHz tone passes within 0.1 dB, a 12 kHz tone (which would alias to 4 kHz)
// is at least 60 dB down.
std::vector<float> persistent_48k_to_16k(const std::vector<float>& in) {
  auto r = SincResampler::create(16000.0 / 48000.0, 2.0, sinc_interpolation_parameters(48000, 16000), 512);
  EXPECT_TRUE(r.has_value());
  std::vector<float> out;
  // Only whole blocks are fed and nothing is flushed: 48000 samples make 93 blocks and leave 384
  // unused, which at a third of the rate is about 15872 outputs. That is why the caller asks for
  // at least 15000 and not 16000.
  for (std::size_t i = 0; i + 512 <= in.size(); i += 512) {
    auto part = r->process(std::span(in).subspan(i, 512));
    EXPECT_TRUE(part.has_value());
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

TEST(Resampler, PassbandAndAliasRejectionInBothForms) {
  const std::size_t n = 48000;
  const auto pass = tone(1000, 48000, n);
  const auto stop = tone(12000, 48000, n);
  auto one_shot_pass = resample(pass, 48000, 16000);
  auto one_shot_stop = resample(stop, 48000, 16000);
  ASSERT_TRUE(one_shot_pass && one_shot_stop);
  EXPECT_EQ(one_shot_pass->size(), 16000u);
  const std::vector<float> forms_pass[] = {*one_shot_pass, persistent_48k_to_16k(pass)};
  const std::vector<float> forms_stop[] = {*one_shot_stop, persistent_48k_to_16k(stop)};
  for (int f = 0; f < 2; ++f) {
    ASSERT_GE(forms_pass[f].size(), 15000u);
    // The outputs before 2000 and from 14000 on are left out, because near the ends the filter
    // reaches past the signal.
    const double gain_db = 20 * std::log10(amplitude_at(forms_pass[f], 1000, 16000, 2000, 14000) / 0.5);
    EXPECT_NEAR(gain_db, 0.0, 0.1) << "form " << f;
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2) = 0.354, so -60 dB allows a residue of
    // about 0.00035 at any frequency.
    const double alias_db = 20 * std::log10(rms(forms_stop[f], 2000, 14000) / (0.5 / std::sqrt(2.0)));
    EXPECT_LE(alias_db, -60.0) << "form " << f;
  }
  // Both forms are aligned with the input: the same samples where both exist.
  for (std::size_t i = 2000; i < 14000; i += 997) EXPECT_NEAR(forms_pass[0][i], forms_pass[1][i], 1e-4);
}

TEST(Resampler, LengthsAndErrors) {
  EXPECT_EQ(resample(std::vector<float>(1001, 0.1f), 44100, 48000)->size(), 1090u);  // ceil(1001 * 48000 / 44100)
  EXPECT_EQ(resample(std::vector<float>(5, 0.1f), 16000, 48000)->size(), 15u);
  EXPECT_TRUE(resample({}, 48000, 16000)->empty());
  const std::vector<float> x = {0.1f, 0.2f};
  EXPECT_EQ(*resample(x, 16000, 16000), x);
  EXPECT_EQ(resample(x, 0, 16000).error(), "Invalid sample rate: 0");
  // The same bad rate is an error from resample, while resample_audio hands the input back
  // unchanged.
  EXPECT_EQ(resample_audio(x, 0, 16000), x);
  auto r = SincResampler::create(1.0 / 3.0, 2.0, sinc_interpolation_parameters(48000, 16000), 512);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->process(std::vector<float>(100)).error(), "Expected 512 input samples, got 100");
}

// ---- Outputs kept exactly ----------------------------------------------------------------------------------
// Both forms over a table of rates and inputs (plain audio, signed zeros and subnormals, values so large that the
// filter's sums overflow, infinities and not-a-number) give exactly the outputs of the golden file, which holds a
// SHA-256 of each output's bytes. Written with CORVANE_UPDATE_GOLDEN set.

const std::filesystem::path RESAMPLER_GOLDEN =
    std::filesystem::path(CORVANE_SOURCE_DIR) / "src/audio/tests/golden/resampler_outputs.txt";

std::map<std::string, std::vector<float>> resampler_inputs() {
  // Ten blocks of 480 plus one sample, so the persistent form ends on a partial block of length 1.
  constexpr std::size_t n = 4801;
  std::map<std::string, std::vector<float>> in;
  std::vector<float> speech = tone(440, 48000, n, 0.6);
  std::uint32_t seed = 12345;
  for (auto& x : speech) {
    // Unsigned wraparound is well defined, so this noise repeats exactly. The top 24 bits divided
    // by 2^24, less 0.5, lie in -0.5 to 0.5 and scale to at most 0.2 either way. Three of the four
    // inputs build on it, so changing it changes their hashes.
    seed = seed * 1664525u + 1013904223u;
    x += static_cast<float>(static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.4f;
  }
  in["speech"] = speech;
  std::vector<float> zeros(n, 0.0f);
  for (std::size_t i = 0; i < n; i += 7) zeros[i] = -0.0f;
  // 1e-40 is below the smallest normal float, about 1.18e-38. This runs after the negative zeros,
  // so where both strides meet, as at index 294, the subnormal stays.
  for (std::size_t i = 3; i < n; i += 97) zeros[i] = 1e-40f;
  zeros[2400] = 1.0f;
  in["zeros_and_subnormals"] = zeros;
  std::vector<float> large = speech;
  // Signs and sizes alternate: index 100 gets -1.0e30, 700 gets 3.0e38, 1300 gets -1.0e30. The
  // float maximum at n - 2 is the last sample of the final full block.
  for (std::size_t i = 100; i < n; i += 600) large[i] = (i / 600) % 2 ? 3.0e38f : -1.0e30f;
  large[n - 2] = std::numeric_limits<float>::max();
  in["large"] = large;
  std::vector<float> non_finite = speech;
  non_finite[500] = std::numeric_limits<float>::infinity();
  non_finite[2000] = -std::numeric_limits<float>::infinity();
  non_finite[3500] = std::numeric_limits<float>::quiet_NaN();
  in["non_finite"] = non_finite;
  return in;
}

// The persistent form in blocks of 480, the last one partial.
std::vector<float> persistent(const std::vector<float>& in, std::uint32_t from, std::uint32_t to) {
  auto r = SincResampler::create(static_cast<double>(to) / from, 2.0, sinc_interpolation_parameters(from, to), 480);
  EXPECT_TRUE(r.has_value());
  std::vector<float> out;
  std::size_t i = 0;
  for (; i + 480 <= in.size(); i += 480) {
    auto part = r->process(std::span(in).subspan(i, 480));
    EXPECT_TRUE(part.has_value());
    out.insert(out.end(), part->begin(), part->end());
  }
  auto last = r->process_last(std::span(in).subspan(i));
  EXPECT_TRUE(last.has_value());
  out.insert(out.end(), last->begin(), last->end());
  return out;
}

TEST(Resampler, OutputsMatchTheGoldenFileOnATableOfRatesAndInputs) {
  const std::pair<std::uint32_t, std::uint32_t> rates[] = {{48000, 16000}, {96000, 16000}, {44100, 16000},
                                                           {32000, 16000}, {24000, 16000}, {22050, 16000},
                                                           {8000, 16000},  {16000, 48000}, {44100, 48000},
                                                           {16000, 24000}};
  std::ostringstream actual;
  // The map iterates in key order, so the lines keep one fixed order: 4 inputs, 10 rates and 2
  // forms make 80.
  for (const auto& [name, input] : resampler_inputs()) {
    for (const auto& [from, to] : rates) {
      auto one_shot = resample(input, from, to);
      ASSERT_TRUE(one_shot) << one_shot.error();
      const std::pair<const char*, std::vector<float>> forms[] = {{"one-shot", *one_shot},
                                                                  {"persistent", persistent(input, from, to)}};
      for (const auto& [form, out] : forms) {
        // Hashing bytes tells -0.0 from 0.0 and one NaN pattern from another, which comparing
        // floats with == cannot do.
        const std::string_view bytes(reinterpret_cast<const char*>(out.data()), out.size() * sizeof(float));
        actual << name << ' ' << from << "->" << to << ' ' << form << ' ' << out.size() << ' '
               << util::sha256_hex(bytes) << '\n';
      }
    }
  }
  util::testing::expect_matches_golden(RESAMPLER_GOLDEN, actual.str());
}

}  // namespace
}  // namespace corvane::audio::pipeline
