// The decode, 16 kHz conversion and speech detection of long files with the samples on disk: the same samples
// and segments as the in-memory road, and memory that does not follow the file's length.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "audio/decoder/audio_decoder.h"
#include "audio/decoder/sample_file.h"
#include "audio/decoder/whisper_format.h"
#include "audio/pipeline/offline_vad.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::decoder {
namespace {

namespace fs = std::filesystem;
using util::testing::TempDir;

void run_quietly(std::vector<std::string> argv) {
  auto child = util::ChildGuard::spawn(argv, {.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(child) << child.error();
  auto out = std::move(*child).wait_with_output();
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->status.exited() && out->status.code() == 0) << out->stderr_data;
}

void ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  run_quietly(argv);
}

std::vector<float> all_of(const SampleFile& file) {
  std::vector<float> out(static_cast<std::size_t>(file.size()));
  auto read = file.read(0, out);
  EXPECT_TRUE(read) << read.error();
  return out;
}

// Bit for bit: NaN patterns and signed zeros included.
void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

std::string text(const DecodeError& e) {
  if (auto* f = std::get_if<DecodeFailed>(&e)) return f->message;
  return "not a failure";
}
std::string text(const ConversionError& e) {
  if (auto* s = std::get_if<std::string>(&e)) return *s;
  return "aborted";
}

// KiB of a /proc/self/status field.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return 0;
}

class DiskRoad : public ::testing::Test {
 protected:
  TempDir tmp{"cz-disk-road", TempDir::Home::Isolate};
  fs::path at(const std::string& name) { return tmp.path() / name; }

  // Spoken sentences with pauses, looped to `seconds` (made once per name).
  fs::path speech(const std::string& name, int seconds, std::vector<std::string> output) {
    const fs::path file = at(name);
    if (fs::exists(file)) return file;
    const fs::path voice = at("voice.wav");
    if (!fs::exists(voice)) {
      run_quietly({"/usr/bin/espeak-ng", "-v", "en", "-s", "150", "-w", (tmp.path() / "raw.wav").string(),
                   "We review the budget for the next quarter, then the plans for the new office."});
      run_quietly({"/usr/bin/sox", (tmp.path() / "raw.wav").string(), voice.string(), "pad", "0", "2.5"});
    }
    std::vector<std::string> args{"-stream_loop", "-1", "-i", voice.string(), "-t", std::to_string(seconds)};
    args.insert(args.end(), output.begin(), output.end());
    args.push_back(file.string());
    ffmpeg(args);
    return file;
  }
};

TEST(SampleFileTest, WritesPastTheEndReadAsZerosAndTheFrontCanBeDropped) {
  TempDir tmp{"cz-sample-file"};
  auto file = SampleFile::create(tmp.path());
  ASSERT_TRUE(file) << file.error();
  const std::vector<float> a{1, 2, 3};
  ASSERT_TRUE(file->append(a));
  ASSERT_TRUE(file->write_at(5, a));  // a gap of 2
  EXPECT_EQ(all_of(*file), (std::vector<float>{1, 2, 3, 0, 0, 1, 2, 3}));
  file->drop_front(2);
  ASSERT_TRUE(file->resize(8));  // extends with zeros after the logical end
  EXPECT_EQ(all_of(*file), (std::vector<float>{3, 0, 0, 1, 2, 3, 0, 0}));
  std::vector<float> past(2);
  EXPECT_FALSE(file->read(7, past));
  // The file has no name: the folder stays empty.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_FALSE(SampleFile::create(tmp.path() / "missing"));
}

// Every kind of file the decoder treats differently: plain concatenation, MP4 placement with priming dropped and
// the declared length kept, over-range audio that is scaled down, a 16 kHz file that is not resampled, and a
// file long enough for the chunked resampler (over 14,400,000 mono samples).
TEST_F(DiskRoad, DecodeAndConversionGiveTheInMemorySamples) {
  struct Case {
    std::string name;
    int seconds;
    std::vector<std::string> output;
  };
  const std::vector<Case> cases{
      {"loud-stereo.wav", 20, {"-af", "volume=4", "-ar", "44100", "-ac", "2", "-c:a", "pcm_f32le"}},
      {"voice.m4a", 20, {"-ar", "48000", "-ac", "2", "-c:a", "aac"}},
      {"voice.mp3", 20, {"-ar", "22050", "-ac", "1", "-c:a", "libmp3lame"}},
      {"voice16k.flac", 20, {"-ar", "16000", "-ac", "1", "-c:a", "flac"}},
      {"long-stereo.flac", 310, {"-af", "volume=3", "-ar", "48000", "-ac", "2", "-c:a", "flac"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = speech(c.name, c.seconds, c.output);
    auto memory = decode_audio_file_with_abort(file);
    ASSERT_TRUE(memory) << text(memory.error());
    auto disk = decode_audio_file_to_disk(file, tmp.path());
    ASSERT_TRUE(disk) << text(disk.error());
    EXPECT_EQ(disk->info, memory->info);
    expect_same_bits(all_of(disk->samples), memory->samples);

    auto converted = to_whisper_format_with_progress(*memory);
    ASSERT_TRUE(converted) << text(converted.error());
    memory->samples = {};
    auto streamed = to_whisper_format_on_disk(*disk, tmp.path());
    ASSERT_TRUE(streamed) << text(streamed.error());
    expect_same_bits(all_of(*streamed), *converted);
  }
}

TEST_F(DiskRoad, DetectionFromTheFileFindsTheSameSegments) {
  const fs::path file = speech("voice-75s.wav", 75, {"-ar", "16000", "-ac", "1"});
  auto decoded = decode_audio_file_to_disk(file, tmp.path());
  ASSERT_TRUE(decoded) << text(decoded.error());
  auto samples = to_whisper_format_on_disk(*decoded, tmp.path());
  ASSERT_TRUE(samples) << text(samples.error());
  const auto in_memory = all_of(*samples);
  const pipeline::VadProgressSink sink;
  auto expected = pipeline::get_speech_chunks_with_progress_params(in_memory, 2'000, 250, sink, 0.3f, 0.2f);
  ASSERT_TRUE(expected) << expected.error();
  ASSERT_GT(expected->size(), 3u);
  pipeline::SampleReader read = [&](std::uint64_t at, std::span<float> out) { return samples->read(at, out); };
  auto found = pipeline::get_speech_chunks_from_reader(samples->size(), read, pipeline::SegmentSamples::Keep, 2'000, 250, sink, 0.3f, 0.2f);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), expected->size());
  for (std::size_t i = 0; i < found->size(); ++i) {
    EXPECT_EQ((*found)[i].start_ms, (*expected)[i].start_ms);
    EXPECT_EQ((*found)[i].end_ms, (*expected)[i].end_ms);
    expect_same_bits((*found)[i].samples, (*expected)[i].samples);
  }

  pipeline::SampleReader failing = [](std::uint64_t, std::span<float>) -> util::Status {
    return util::fail("Failed to read sample file: Input/output error");
  };
  auto failed = pipeline::get_speech_chunks_from_reader(samples->size(), failing, pipeline::SegmentSamples::Keep, 2'000, 250, sink, 0.3f, 0.2f);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to read sample file: Input/output error");
}

// The peak resident growth of decode and conversion on disk is the same for 6 and 30 minutes; the in-memory road
// would grow by 1.3 MB a second of 48 kHz stereo.
TEST_F(DiskRoad, PeakMemoryDoesNotFollowTheLength) {
  auto growth_kib = [&](const fs::path& file) -> long {
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    const long before = status_kib("VmRSS");
    auto decoded = decode_audio_file_to_disk(file, tmp.path());
    EXPECT_TRUE(decoded);
    if (!decoded) return 0;
    auto samples = to_whisper_format_on_disk(*decoded, tmp.path());
    EXPECT_TRUE(samples);
    return status_kib("VmHWM") - before;
  };
  const std::vector<std::string> mp3{"-ar", "48000", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "48k"};
  const long six = growth_kib(speech("six.mp3", 6 * 60, mp3));
  const long thirty = growth_kib(speech("thirty.mp3", 30 * 60, mp3));
  EXPECT_LT(thirty, 64L * 1024) << "KiB";
  EXPECT_LT(thirty, six + 16L * 1024) << "KiB; six minutes grew " << six;
}

}  // namespace
}  // namespace corvane::audio::decoder
