// Test support for tests against the test-services PulseAudio daemon (PULSE_SERVER): whether it is there, pactl
// and paplay runs, modules loaded for one test only (unloaded when the guard goes), and sine WAV files.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/process.h"

namespace corvane::audio::testing {

inline bool pulse_daemon_available() {
  const char* flag = std::getenv("CORVANE_TEST_PULSE");
  return flag && std::string(flag) == "1" && std::filesystem::exists("/usr/bin/pactl") &&
         std::filesystem::exists("/usr/bin/paplay");
}

// Runs pactl with the arguments; its standard output, or none when it failed.
inline std::optional<std::string> pactl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/pactl");
  auto child = util::ChildGuard::spawn(args, {.pipe_stdout = true, .inherit_stderr = false});
  if (!child) return std::nullopt;
  auto out = std::move(*child).wait_with_output();
  if (!out || !out->status.exited() || out->status.code() != 0) return std::nullopt;
  return out->stdout_data;
}

// A module loaded for the life of the guard.
class LoadedModule {
 public:
  explicit LoadedModule(std::vector<std::string> args) {
    args.insert(args.begin(), "load-module");
    if (auto out = pactl(std::move(args))) index_ = out->substr(0, out->find('\n'));
  }
  ~LoadedModule() {
    if (!index_.empty()) (void)pactl({"unload-module", index_});
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  bool loaded() const { return !index_.empty(); }
  const std::string& index() const { return index_; }

 private:
  std::string index_;
};

// A 48 kHz 16-bit WAV of a sine of `amplitude` (full scale 1) on `channels` channels.
inline void write_sine_wav(const std::filesystem::path& path, double seconds, double amplitude,
                           std::uint16_t channels = 2, double hz = 440.0) {
  const std::uint32_t rate = 48000;
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  const std::uint32_t data_bytes = frames * channels * 2;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    auto v = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * hz * i / rate)));
    for (std::uint16_t c = 0; c < channels; ++c) u16(static_cast<std::uint16_t>(v));
  }
}

// paplay of `file` into the sink, running while the guard lives.
inline std::optional<util::ChildGuard> paplay(const std::string& sink, const std::filesystem::path& file) {
  auto child = util::ChildGuard::spawn({"/usr/bin/paplay", "--device=" + sink, file.string()}, {.inherit_stderr = false});
  if (!child) return std::nullopt;
  return std::move(*child);
}

}  // namespace corvane::audio::testing
