/*
 * Tests the path from a meeting folder to the engine's input: picking the whole-meeting audio
 * file, decoding it to 16 kHz mono samples, and hashing its bytes. Small text files are enough for
 * picking and hashing, since only names or bytes count there. Decoding uses a tone made by ffmpeg
 * and WAV files built by hand. Error texts are compared too, as they have to name the file or
 * folder concerned.
 */
#include "diarization/audio_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "util/hash.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;
using util::testing::TempDir;
using util::testing::write_file;

// Needs ffmpeg at this fixed path. A failed ASSERT ends only this helper; the caller goes on and
// then fails when it decodes the file that was not made.
void make_with_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = util::ChildGuard::spawn(argv, {.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(child) << child.error();
  auto out = std::move(*child).wait_with_output();
  ASSERT_TRUE(out && out->status.exited() && out->status.code() == 0) << (out ? out->stderr_data : out.error());
}

TEST(MeetingAudio, ResolvesTheWholeMeetingFile) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string expected;  // a file name, or the error's text before ": <folder>" / " <folder>"
  };
  // The fixed names go first in their listed order, so audio.mp4 wins over audio.wav. Other files
  // are compared by whole name, which puts a.ogg before b.flac.
  const std::vector<Case> cases = {
      {"the listed order decides", {"audio.wav", "audio.mp4"}, {}, "audio.mp4"},
      {"a folder of a listed name is passed over", {"audio.m4a"}, {"audio.mp4"}, "audio.m4a"},
      {"another name with an upper-case extension", {"Notes.MP3", "notes.txt"}, {}, "Notes.MP3"},
      {"the first of several others by name", {"b.flac", "a.ogg"}, {}, "a.ogg"},
      {"only per-track audio",
       {"audio_mic.mp4", "audio_system.mp4"},
       {},
       "this folder has only per-track audio; the whole-meeting file is missing: "},
      {"bare AAC is not meeting audio", {"x.aac"}, {}, "no meeting audio file found in "},
      {"an empty folder", {}, {}, "no meeting audio file found in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("cz-diar-audio");
    for (const auto& f : c.files) write_file(tmp.path() / f, "x");
    for (const auto& d : c.folders) fs::create_directories(tmp.path() / d);
    auto found = resolve_meeting_audio_path(tmp.path());
    // A trailing space marks an expected error; the folder's path is added to complete the
    // message.
    if (c.expected.ends_with(' ')) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.expected + tmp.path().string());
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, tmp.path() / c.expected);
    }
  }
  TempDir tmp("cz-diar-audio");
  EXPECT_EQ(resolve_meeting_audio_path(tmp.path() / "gone").error(),
            "no meeting audio file found in " + (tmp.path() / "gone").string());
}

TEST(MeetingAudio, DecodesToSixteenKilohertzMono) {
  TempDir tmp("cz-diar-audio");
  const fs::path file = tmp.path() / "audio.m4a";
  make_with_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "2", "-c:a",
                    "aac", "-b:a", "128k", file.string()});
  auto decoded = decode_meeting_waveform(file);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->sample_rate, 16'000u);
  // Three seconds should give about 48'000 samples, with 0.05 s (800 samples) allowed for encoder
  // padding. Stereo left interleaved would measure 6 s, and samples left at 48 kHz would measure 9
  // s.
  EXPECT_NEAR(static_cast<double>(decoded->samples.size()) / 16'000.0, 3.0, 0.05);
  float peak = 0.0f;
  for (float s : decoded->samples) peak = std::max(peak, std::abs(s));
  // The lower bound rules out silence, the upper one integer samples that were not scaled to the
  // unit range.
  EXPECT_GT(peak, 0.05f);
  EXPECT_LE(peak, 1.0f);
}

TEST(MeetingAudio, DecodeFailuresNameTheFile) {
  TempDir tmp("cz-diar-audio");
  // A WAV file of 16-bit mono at `rate` holding `frames` samples of silence.
  auto wav = [](std::uint32_t rate, std::uint32_t frames) {
    std::string out = "RIFF";
    // Writes the low byte first, as WAV requires: 16'000 is 0x3E80 and becomes 80 3E 00 00.
    auto le = [&](std::uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of format chunk and 8 of data
    // header make 36, plus two bytes per frame.
    le(36 + frames * 2, 4);
    out += "WAVEfmt ";
    le(16, 4);
    le(1, 2);
    le(1, 2);
    le(rate, 4);
    // One channel of two-byte samples makes the byte rate twice the sample rate and the block size
    // 2.
    le(rate * 2, 4);
    le(2, 2);
    le(16, 2);
    out += "data";
    le(frames * 2, 4);
    out.append(frames * 2, '\0');
    return out;
  };
  // The decoder itself refuses a file without samples.
  const fs::path header_only = tmp.path() / "audio.wav";
  write_file(header_only, wav(16'000, 0));
  EXPECT_EQ(decode_meeting_waveform(header_only).error(),
            "failed to decode " + header_only.string() + ": No audio samples decoded from file");
  // One sample at 48 kHz is a third of a sample at 16 kHz: nothing is left for the engine.
  const fs::path one_sample = tmp.path() / "short.wav";
  write_file(one_sample, wav(48'000, 1));
  // Decoding succeeds here and the emptiness is found afterwards, so the text differs from the
  // decoder's own refusal above.
  EXPECT_EQ(decode_meeting_waveform(one_sample).error(), "decoded waveform for " + one_sample.string() + " is empty");

  const fs::path junk = tmp.path() / "junk.mp3";
  write_file(junk, "not audio at all");
  auto failed = decode_meeting_waveform(junk);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("failed to decode " + junk.string() + ": ")) << failed.error();
}

TEST(MeetingAudio, HashesTheFilesBytes) {
  TempDir tmp("cz-diar-audio");
  write_file(tmp.path() / "empty.wav", "");
  EXPECT_EQ(hash_meeting_audio(tmp.path() / "empty.wav"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // More than three 64 KiB blocks, the last one partial.
  std::string bytes(200'000, '\0');
  // 200'000 bytes are three blocks of 65'536 and a rest of 3'392. i * 7 alone repeats after 256
  // bytes, which would make the full blocks identical; the i / 1'000 term sets them apart, so a
  // block read twice or out of order changes the digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 1'000);
  write_file(tmp.path() / "big.wav", bytes);
  EXPECT_EQ(hash_meeting_audio(tmp.path() / "big.wav"), util::sha256_hex(bytes));
  // Flips one bit in the third block, which covers bytes 131'072 to 196'607.
  bytes[150'000] ^= 1;
  write_file(tmp.path() / "big.wav", bytes);
  EXPECT_EQ(hash_meeting_audio(tmp.path() / "big.wav"), util::sha256_hex(bytes));

  const fs::path missing = tmp.path() / "missing.wav";
  EXPECT_EQ(hash_meeting_audio(missing).error(),
            "failed to open meeting audio for hashing: " + missing.string() + ": No such file or directory (os error 2)");
  // On Linux a folder can be opened for reading and fails only at the first read, hence the other
  // error text.
  auto folder = hash_meeting_audio(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("failed to read meeting audio for hashing: ")) << folder.error();
}

}  // namespace
}  // namespace corvane::diarization
