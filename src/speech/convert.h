// Encoding of 32-bit float audio for services that take integer PCM: little-endian signed 16-bit samples and a
// mono PCM WAV image of them in memory (44-byte header, then the samples). Each sample is clamped to [-1, 1],
// scaled by 32767 and cut toward zero; NaN becomes 0. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane::speech::convert {

// Two bytes per sample, low byte first.
std::string f32_to_pcm16_le(std::span<const float> samples);
// "RIFF" ... "WAVE" "fmt " (PCM, one channel, the given rate, 16 bits) "data": 44 + 2·N bytes in one allocation.
std::string f32_to_wav_bytes(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace corvane::speech::convert
