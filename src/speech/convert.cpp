/*
 * Builds PCM and WAV images in a std::string used as a byte buffer. Both public functions share
 * one sample writer, and numbers go out lowest byte first by shifting, so the result does not
 * depend on the machine's byte order.
 */
#include "speech/convert.h"

#include <algorithm>
#include <cmath>

namespace corvane::speech::convert {
namespace {

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void append_pcm16(std::string& out, std::span<const float> samples) {
  for (float s : samples) {
    // NaN is caught first because the clamp would let it through and casting it to an integer is
    // undefined. 0.5 scales to 16383.5 and is stored as 16383.
    const float scaled = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f) * 32767.0f;
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)));
  }
}

}  // namespace

std::string f32_to_pcm16_le(std::span<const float> samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  append_pcm16(out, samples);
  return out;
}

std::string f32_to_wav_bytes(std::span<const float> samples, std::uint32_t sample_rate) {
  const auto data_len = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + static_cast<std::size_t>(data_len));
  out += "RIFF";
  // The RIFF size leaves out its own first eight bytes: 44 - 8 = 36.
  put_u32(out, 36 + data_len);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, sample_rate);
  // Bytes per second: 16000 Hz gives 32000.
  put_u32(out, sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_len);
  append_pcm16(out, samples);
  return out;
}

}  // namespace corvane::speech::convert
