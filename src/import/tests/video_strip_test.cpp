// The video strip on real MP4 files with the system ffmpeg, and on fake ffmpeg programs for the ends a real one
// rarely reaches (an empty output, a run cancelled by the import).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "import/tests/media_fixture.h"
#include "import/video_strip.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::import {
namespace {

namespace fs = std::filesystem;
using util::testing::LogCapture;
using util::testing::read_file;
using util::testing::TempDir;

const fs::path FFMPEG = "/usr/bin/ffmpeg";

std::vector<std::string> picture(double seconds) {
  return {"-f", "lavfi", "-i", fmt::format("testsrc=size=64x48:rate=10:duration={}", seconds)};
}

fs::path fake_ffmpeg(const fs::path& folder, std::string_view body) {
  const auto script = folder / "fake-ffmpeg";
  // The last argument is the temporary output ("file:<path>").
  util::testing::write_file(script, fmt::format("#!/bin/sh\nfor a; do out=$a; done\nout=${{out#file:}}\n{}\n", body));
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(VideoStrip, OnlyMp4MkvAndWebmCopiesAreStripped) {
  for (std::string_view ext : {"mp4", "MKV", "mkv", "WebM"}) EXPECT_TRUE(should_strip_video_stream_for_import(ext)) << ext;
  for (std::string_view ext : {"m4a", "wav", "mp3", ""}) EXPECT_FALSE(should_strip_video_stream_for_import(ext)) << ext;
  EXPECT_EQ(strip_temp_path("/m/audio.mp4", "mp4"), fs::path("/m/audio.tmp.mp4"));
}

TEST(VideoStrip, AVideoFileKeepsOnlyItsAudio) {
  TempDir tmp("cz-strip");
  const auto copy = tmp.path() / "audio.mp4";
  auto input = picture(2.0);
  auto sound = testing::tone(2.0);
  input.insert(input.end(), sound.begin(), sound.end());
  testing::write_file(copy, input, {"-c:v", "mpeg4", "-c:a", "aac"});
  ASSERT_EQ(testing::stream_kinds(copy), (std::vector<std::string>{"video", "audio"}));

  LogCapture logs;
  strip_video_stream_with(FFMPEG, copy, "mp4", nullptr);
  EXPECT_EQ(testing::stream_kinds(copy), std::vector<std::string>{"audio"});
  EXPECT_EQ(logs.count_containing(
                fmt::format("Stripped video stream for WebKit compatibility ({}KB)", fs::file_size(copy) >> 10)),
            1u);
  EXPECT_FALSE(fs::exists(tmp.path() / "audio.tmp.mp4"));
}

TEST(VideoStrip, EveryFailedRunKeepsTheCopyAndLeavesNoTemporaryFile) {
  TempDir tmp("cz-strip");
  const auto video_only = tmp.path() / "video.mp4";
  testing::write_file(video_only, picture(1.0), {"-c:v", "mpeg4"});
  const std::string video_bytes = read_file(video_only);

  struct Case {
    std::string name;
    std::optional<fs::path> ffmpeg;
    std::string log;
  };
  const Case cases[] = {
      {"no audio stream", FFMPEG, "ffmpeg video strip exited non-zero (file may be audio-only already)"},
      {"empty output", fake_ffmpeg(tmp.path(), ": > \"$out\""),
       "ffmpeg produced empty output — source file may have no audio stream"},
      {"no ffmpeg", std::nullopt, "ffmpeg not available, keeping original file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = tmp.path() / c.name;
    fs::create_directories(folder);
    const auto copy = folder / "audio.mp4";
    fs::copy_file(video_only, copy);
    LogCapture logs;
    strip_video_stream_with(c.ffmpeg, copy, "mp4", nullptr);
    EXPECT_EQ(read_file(copy), video_bytes);
    EXPECT_FALSE(fs::exists(folder / "audio.tmp.mp4"));
    EXPECT_EQ(logs.count_containing(c.log), 1u);
  }
}

TEST(VideoStrip, ACancelledImportKillsTheRunAndDropsItsPartialOutput) {
  TempDir tmp("cz-strip");
  const auto copy = tmp.path() / "audio.mp4";
  util::testing::write_file(copy, "original");
  const auto ffmpeg = fake_ffmpeg(tmp.path(), "echo partial > \"$out\"\nexec sleep 600");
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // The cancel comes once the child has written part of its output.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(tmp.path() / "audio.tmp.mp4") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
  });
  strip_video_stream_with(ffmpeg, copy, "mp4", &cancel);
  canceller.join();
  EXPECT_EQ(read_file(copy), "original");
  EXPECT_FALSE(fs::exists(tmp.path() / "audio.tmp.mp4"));
}

}  // namespace
}  // namespace corvane::import
