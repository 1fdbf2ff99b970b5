/*
 * Pins the exact output of the sample conversion, first as bare 16-bit little-endian PCM and then
 * inside a WAV image.
 */
#include "speech/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace corvane::speech::convert {
namespace {

TEST(ConvertTest, SamplesClampScaleAndCutTowardZero) {
  const std::vector<float> samples = {1.5f, -1.5f, 0.5f, std::numeric_limits<float>::quiet_NaN(), -0.5f, 0.0f};
  const std::string pcm = f32_to_pcm16_le(samples);
  ASSERT_EQ(pcm.size(), 12u);
  std::vector<int> values;
  for (std::size_t i = 0; i < pcm.size(); i += 2) {
    // Both bytes pass through uint8_t, since a negative char would sign-extend and overwrite the
    // other half.
    values.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) |
                                               (static_cast<std::uint8_t>(pcm[i + 1]) << 8)));
  }
  // 0.5 * 32767 = 16383.5 is cut to 16383, and NaN becomes silence.
  EXPECT_EQ(values, (std::vector<int>{32767, -32767, 16383, 0, -16383, 0}));
}

TEST(ConvertTest, WavImageOfOneSample) {
  const std::vector<float> one = {1.0f};
  const std::string wav = f32_to_wav_bytes(one, 16000);
  // The explicit length keeps the embedded zero bytes; \x26 is 38, the 46 bytes less the first 8.
  const std::string expected("RIFF\x26\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x02\0\0\0\xff\x7f",
                             46);
  EXPECT_EQ(wav, expected);
  EXPECT_EQ(f32_to_wav_bytes({}, 16000).size(), 44u);
}

}  // namespace
}  // namespace corvane::speech::convert
