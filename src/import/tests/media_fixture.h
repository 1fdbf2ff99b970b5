// Test support: small media files made by the system ffmpeg at test time, written whole to a file or piped
// through its standard output (so the container cannot go back and declare its length), and the stream kinds
// ffprobe sees in a file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/tests/speech_fixture.h"
#include "util/process.h"

namespace corvane::import::testing {

// Runs ffmpeg with `args`; answers its standard output (the file's bytes when it writes to "pipe:1").
inline std::string run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = util::ChildGuard::spawn(argv, {.pipe_stdout = true, .pipe_stderr = true});
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  auto out = std::move(*child).wait_with_output();
  EXPECT_TRUE(out) << out.error();
  if (!out) return {};
  EXPECT_TRUE(out->status.exited() && out->status.code() == 0) << out->stderr_data;
  return out->stdout_data;
}

inline std::vector<std::string> tone(double seconds, int rate = 16'000) {
  return {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate={}:duration={}", rate, seconds)};
}

// `encode` (codec and format options) over `input`, written to `target` through a pipe.
inline void write_piped(const std::filesystem::path& target, std::vector<std::string> input,
                        const std::vector<std::string>& encode) {
  input.insert(input.end(), encode.begin(), encode.end());
  input.push_back("pipe:1");
  const std::string bytes = run_ffmpeg(input);
  std::ofstream(target, std::ios::binary) << bytes;
}

inline void write_file(const std::filesystem::path& target, std::vector<std::string> input,
                       const std::vector<std::string>& encode = {}) {
  input.insert(input.end(), encode.begin(), encode.end());
  input.push_back(target.string());
  run_ffmpeg(input);
}

// "audio", "video", … one per stream, as ffprobe lists them.
inline std::vector<std::string> stream_kinds(const std::filesystem::path& file) {
  auto child = util::ChildGuard::spawn({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                                        "-of", "csv=p=0", file.string()},
                                       {.pipe_stdout = true, .pipe_stderr = true});
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  auto out = std::move(*child).wait_with_output();
  if (!out) return {};
  std::vector<std::string> kinds;
  std::string line;
  for (char c : out->stdout_data) {
    if (c == '\n') {
      if (!line.empty()) kinds.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) kinds.push_back(line);
  return kinds;
}

// Three sentences, 4 s of silence between them, as a 22,050 Hz WAV file.
inline bool write_three_sentences(const std::filesystem::path& dir, const std::filesystem::path& out) {
  std::vector<std::string> parts;
  const std::vector<std::string> texts = {"The meeting starts now.", "We look at the budget for next year.",
                                          "Thank you all for coming."};
  const auto silence = (dir / "silence.wav").string();
  if (!audio::testing::run_tool({"/usr/bin/sox", "-n", "-r", "22050", "-c", "1", "-b", "16", silence, "trim", "0",
                                 "4"})) {
    return false;
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto wav = (dir / ("s" + std::to_string(i) + ".wav")).string();
    if (!audio::testing::run_tool({"/usr/bin/espeak-ng", "-v", "en", "-s", "150", "-w", wav, texts[i]})) return false;
    if (i > 0) parts.push_back(silence);
    parts.push_back(wav);
  }
  std::vector<std::string> argv{"/usr/bin/sox"};
  argv.insert(argv.end(), parts.begin(), parts.end());
  argv.push_back(out.string());
  return audio::testing::run_tool(argv);
}

}  // namespace corvane::import::testing
