// What the diarization benchmarks share: the meeting length from an environment variable, a synthetic meeting of
// two alternating voices at 16 kHz mono, and the process's peak resident memory.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

namespace corvane::bench {

// The positive number of seconds in `variable`, else one hour.
inline double seconds_from_env(const char* variable) {
  const char* value = std::getenv(variable);
  const double seconds = value ? std::atof(value) : 3600.0;
  return seconds > 0 ? seconds : 3600.0;
}

// Two voices as two gliding tones with a little noise, turns of 4 … 12 s with short pauses; the same samples on
// every call.
inline std::vector<float> two_voice_audio(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000.0), 0.0f);
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> turn(4.0, 12.0);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::size_t at = 0;
  for (int speaker = 0; at < out.size(); speaker ^= 1) {
    const auto end = std::min(out.size(), at + static_cast<std::size_t>(turn(rng) * 16000.0));
    const double hz = speaker == 0 ? 210.0 : 1400.0;
    for (std::size_t i = at; i < end; ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      out[i] = static_cast<float>(
          0.3 * std::sin(2 * std::numbers::pi * hz * t + 20.0 * std::sin(2 * std::numbers::pi * 3.0 * t)));
    }
    at = end + 8000;
  }
  for (float& v : out) v += noise(rng);
  return out;
}

inline double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace corvane::bench
