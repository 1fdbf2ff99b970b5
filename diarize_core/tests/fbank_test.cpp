/*
 * Checks the 80-bin filterbank features: the number of rows, the mean taken off each bin, the
 * shape of the mel filters, agreement with golden rows, and finite output for NaN and infinite
 * samples. Two helpers load the golden signal and compare rows. That comparison runs twice on the
 * test's thread and once on another, so that state kept between calls cannot change the numbers
 * unnoticed.
 */
#include "diarize_core/fbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>
#include <utility>

#include "fixture_support.h"

namespace corvane::diarize_core {
namespace {

TEST(Fbank, RowCountFollowsWholeFrames) {
  // From 400 samples on, the count is 1 + (n - 400) / 160 in whole numbers: 559 gives 1, 560 gives
  // 2, and 480000 gives 1 + 2997.
  for (auto [samples, rows] : {std::pair<std::size_t, std::size_t>{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2},
                               {480000, 2998}}) {
    std::vector<float> input(samples);
    for (std::size_t i = 0; i < samples; ++i) input[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
    EXPECT_EQ(compute_fbank(input).size(), rows) << samples << " samples";
  }
}

TEST(Fbank, MeanNormalisationLeavesZerosForOneRowSilenceAndConstants) {
  std::vector<float> one_row(400);  // one row of a non-trivial signal
  for (std::size_t i = 0; i < one_row.size(); ++i) one_row[i] = std::sin(0.3f * static_cast<float>(i));
  const std::vector<float> zeros(16000, 0.0f);
  const std::vector<float> constant(16000, 0.5f);
  // as_const gives all three pointers the same type; a braced list of mixed pointer types would
  // not compile here.
  for (const std::vector<float>* samples : {&std::as_const(one_row), &zeros, &constant}) {
    const FbankFeatures rows = compute_fbank(*samples);
    ASSERT_FALSE(rows.empty());
    // One row is its own mean exactly; the mean of many equal rows carries the rounding of their f32 sum.
    const float tolerance = rows.size() == 1 ? 0.0f : 1e-5f;
    for (const auto& row : rows) {
      for (float v : row) ASSERT_LE(std::abs(v), tolerance) << samples->size() << " samples";
    }
  }
}

TEST(Fbank, FilterBankShape) {
  const MelFilterbank bank = build_mel_filterbank();
  ASSERT_EQ(bank.size(), 80u);
  const float mel_low = std::log(20.0f / 700.0f + 1.0f) * 1127.0f;
  // 80 overlapping triangles have 82 edge points and so 81 equal steps in mel. Filter b spans
  // edges b to b + 2: for filter 0, about 31.7 to 101.1.
  const float delta = (std::log(8000.0f / 700.0f + 1.0f) * 1127.0f - mel_low) / 81.0f;
  EXPECT_FLOAT_EQ(mel_low, 31.748642f);
  EXPECT_FLOAT_EQ(delta, 34.670238f);
  for (std::size_t b = 0; b < bank.size(); ++b) {
    EXPECT_EQ(bank[b][0], 0.0f);
    EXPECT_EQ(bank[b][256], 0.0f);
    const float left = static_cast<float>(b) * delta + mel_low;
    const float right = static_cast<float>(b + 2) * delta + mel_low;
    for (std::size_t j = 0; j < 256; ++j) {
      const float w = bank[b][j];
      EXPECT_GE(w, 0.0f);
      EXPECT_LE(w, 1.0f);
      // Bins lie 31.25 Hz apart, so bin 256 is at 8000 Hz, the upper edge of the last filter.
      const float m = std::log((31.25f * static_cast<float>(j)) / 700.0f + 1.0f) * 1127.0f;
      if (m <= left || m >= right) {
        EXPECT_EQ(w, 0.0f) << "bin " << j << " of filter " << b;
      }
    }
  }
  const auto golden = testing::read_table(testing::golden_dir() / "mel_bank.txt");
  ASSERT_EQ(golden.size(), 80u);
  for (std::size_t b = 0; b < 80; ++b) {
    ASSERT_EQ(golden[b].size(), 257u);
    for (std::size_t j = 0; j < 257; ++j) EXPECT_NEAR(bank[b][j], golden[b][j], 1e-5) << b << "," << j;
  }
}

std::vector<float> golden_signal() {
  std::ifstream in(testing::golden_dir() / "fbank_signal.f32", std::ios::binary);
  std::vector<float> samples(16000);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  // 16000 floats of 4 bytes; a missing or shorter file fails here.
  EXPECT_EQ(in.gcount(), 64000);
  return samples;
}

void expect_golden_rows(const FbankFeatures& rows) {
  const auto golden = testing::read_table(testing::golden_dir() / "fbank_rows.txt");
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(rows.size(), golden.size());
  ASSERT_EQ(rows.size(), 98u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(golden[i].size(), 80u);
    for (std::size_t b = 0; b < 80; ++b) ASSERT_NEAR(rows[i][b], golden[i][b], 1e-4) << "row " << i << " bin " << b;
  }
}

TEST(Fbank, MatchesTheGoldenRowsOnEveryThread) {
  const std::vector<float> signal = golden_signal();
  expect_golden_rows(compute_fbank(signal));
  expect_golden_rows(compute_fbank(signal));  // the cached plan, window and bank give the same rows
  std::thread other([&] { expect_golden_rows(compute_fbank(signal)); });
  other.join();
}

TEST(Fbank, NonFiniteSamplesGiveFiniteFlooredRows) {
  std::vector<float> samples(1600, 0.1f);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.2f * static_cast<float>(i));
  samples[10] = std::nanf("");
  // Sample 10 lies only in frame 0, and sample 900 in frames 4 and 5, which start at 640 and 800.
  // Without the floor, the mean over the rows would carry them into every row.
  samples[900] = INFINITY;
  const FbankFeatures rows = compute_fbank(samples);
  ASSERT_EQ(rows.size(), 8u);
  // Frames holding a NaN or an infinity take the floor in every bin; the others stay finite too.
  for (const auto& row : rows) {
    for (float v : row) EXPECT_TRUE(std::isfinite(v));
  }
}

}  // namespace
}  // namespace corvane::diarize_core
