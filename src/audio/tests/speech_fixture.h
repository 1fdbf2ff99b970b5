// Test support: a spoken sentence as 16 kHz mono float samples, made with espeak-ng and converted by sox (both
// from the test dependencies). Each text is synthesised once per test binary.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::testing {

// Runs `argv` to its end within `limit`; answers whether it exited with 0.
inline bool run_tool(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto child = util::ChildGuard::spawn(argv, {.inherit_stderr = false});
  if (!child) return false;
  auto status = child->wait_for(limit);
  return status && status->exited() && status->code() == 0;
}

// Empty when a tool is missing or fails.
inline std::vector<float> spoken_16k(const std::string& text) {
  static std::map<std::string, std::vector<float>> cache;
  if (auto it = cache.find(text); it != cache.end()) return it->second;
  util::testing::TempDir dir("cz-speech");
  const auto wav = (dir.path() / "speech.wav").string();
  const auto raw = (dir.path() / "speech.f32").string();
  if (!run_tool({"/usr/bin/espeak-ng", "-v", "en", "-s", "150", "-w", wav, text})) return {};
  if (!run_tool({"/usr/bin/sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw}))
    return {};
  std::ifstream in(raw, std::ios::binary | std::ios::ate);
  std::vector<float> samples(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  cache[text] = samples;
  return samples;
}

}  // namespace corvane::audio::testing
