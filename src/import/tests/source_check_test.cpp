// The source check on files of every kind it refuses, and the description with its declared or counted duration
// on real files made by ffmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "import/source_check.h"
#include "import/tests/media_fixture.h"
#include "util/json.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::import {
namespace {

namespace fs = std::filesystem;
using util::testing::LogCapture;
using util::testing::TempDir;

constexpr std::string_view kFallback = "Metadata extraction failed: ";

fs::path sparse_file(const fs::path& path, std::uint64_t size) {
  util::testing::write_file(path, "");
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  return path;
}

TEST(SourceCheck, PassesSupportedFilesAndNamesOnlyTheFileOfARefusal) {
  TempDir tmp("cz-source-check");
  util::testing::write_file(tmp.path() / "Talk.MP3", "x");
  util::testing::write_file(tmp.path() / "noext", "x");
  util::testing::write_file(tmp.path() / "e.wav", "");
  fs::create_directories(tmp.path() / "x.wav");
  sparse_file(tmp.path() / "limit.wav", 21'474'836'480ULL);
  sparse_file(tmp.path() / "over.wav", 21'474'836'481ULL);

  struct Case {
    std::string name;
    std::string error;  // empty: passes
    std::string extension = {};
  };
  const Case cases[] = {
      {"Talk.MP3", "", "mp3"},
      {"limit.wav", "", "wav"},
      {"noext", "Unsupported format: .. Supported: mp4, m4a, wav, mp3, flac, ogg, aac, mkv, webm, wma"},
      {"x.wav", "Source path must be a file: x.wav"},
      {"e.wav", "Audio file is empty: e.wav"},
      {"over.wav", "File too large: 20.00GB. Maximum supported size is 20GB"},
      {"sub/gone.wav", "Cannot read file 'gone.wav': No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_source_file_for_import(tmp.path() / c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(checked->extension, c.extension);
      EXPECT_EQ(checked->size, fs::file_size(tmp.path() / c.name));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

TEST(SourceCheck, DescriptionKeepsItsFieldOrderAndNamesTheFormatInUpperCase) {
  TempDir tmp("cz-source-check");
  const auto wav = tmp.path() / "Talk.WAV";
  testing::write_file(wav, testing::tone(1.5));
  LogCapture logs;
  auto info = validate_audio_file(wav);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(util::to_compact(to_json(*info)),
            fmt::format(R"({{"path":"{}","filename":"Talk","duration_seconds":1.5,"size_bytes":{},"format":"WAV"}})",
                        wav.string(), fs::file_size(wav)));
  EXPECT_EQ(logs.count_containing(kFallback), 0u);

  // A refused file answers the check's text.
  EXPECT_EQ(validate_audio_file(tmp.path() / "x.txt").error(),
            "Cannot read file 'x.txt': No such file or directory (os error 2)");
}

TEST(SourceCheck, DurationComesFromTheContainerOrFromCountingTheDecode) {
  TempDir tmp("cz-source-check", TempDir::Home::Isolate);
  struct Case {
    std::string name;
    bool piped;
    std::vector<std::string> encode;
    double seconds;
    bool declared;  // the container states its length
  };
  const Case cases[] = {
      // A streamed WAV leaves its sizes open; a browser's WebM declares no length at all.
      {"streamed.wav", true, {"-f", "wav"}, 2.0, false},
      {"browser.webm", true, {"-c:a", "libopus", "-f", "webm"}, 3.0, false},
      {"talk.mkv", false, {"-c:a", "libvorbis"}, 1.0, true},
      {"talk.m4a", false, {"-c:a", "aac"}, 2.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = tmp.path() / c.name;
    if (c.piped) {
      testing::write_piped(file, testing::tone(c.seconds, 48'000), c.encode);
    } else {
      testing::write_file(file, testing::tone(c.seconds, 48'000), c.encode);
    }
    LogCapture logs;
    auto info = validate_audio_file(file);
    ASSERT_TRUE(info) << info.error();
    EXPECT_NEAR(info->duration_seconds, c.seconds, 0.03);
    EXPECT_EQ(logs.count_containing(kFallback), c.declared ? 0u : 1u);
    if (c.declared) {
      // Read from the headers alone: no decode, so no ffmpeg pre-conversion either.
      EXPECT_EQ(logs.count_containing("Decoding audio file"), 0u);
    } else {
      EXPECT_EQ(logs.count_containing("Metadata extraction failed: Frame count not available in metadata, falling "
                                      "back to full decode"),
                1u);
    }
  }
}

TEST(SourceCheck, AFileTheDecoderCannotReadAnswersTheDecoderError) {
  TempDir tmp("cz-source-check", TempDir::Home::Isolate);
  util::testing::write_file(tmp.path() / "noise.mp3", std::string(4096, '\x01'));
  auto info = validate_audio_file(tmp.path() / "noise.mp3");
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().starts_with("Failed to probe audio format")) << info.error();
}

}  // namespace
}  // namespace corvane::import
