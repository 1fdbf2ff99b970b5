// The file decoder on real files made by ffmpeg at test time, the MP4 timeline rules on hand-built boxes and
// packets, and the conversion to 16 kHz mono.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>

#include "audio/decoder/audio_decoder.h"
#include "audio/decoder/canonical_timeline.h"
#include "audio/decoder/whisper_format.h"
#include "audio/pipeline/resampler.h"
#include "util/process.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::decoder {
namespace {

namespace fs = std::filesystem;
using util::testing::TempDir;

// Runs the system ffmpeg quietly; the test fails when it does.
void make_with_ffmpeg(std::vector<std::string> args) {
  // A fatal assertion leaves only this helper: the calling test is marked failed and runs on to
  // its own checks. Passing -y overwrites an existing output, and the error log level keeps stderr
  // short enough to print whole in the failure message.
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = util::ChildGuard::spawn(argv, {.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(child) << child.error();
  auto out = std::move(*child).wait_with_output();
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->status.exited() && out->status.code() == 0) << out->stderr_data;
}

// Gives the input half of a command line. Callers append codec options and then the output path,
// because ffmpeg applies options to the file that follows them.
std::vector<std::string> sine(double seconds, int rate, int freq = 440) {
  return {"-f", "lavfi", "-i", fmt::format("sine=frequency={}:sample_rate={}:duration={}", freq, rate, seconds)};
}

// The phase 200*t + 1500*t*t gives a frequency of 200 + 3000*t, so the tone rises from 200 Hz to
// 3200 Hz in the first second. A steady sine would match itself again after each period; the sweep
// has one clear alignment. best_lag repeats this formula and must change with it.
const std::string CHIRP = "0.5*sin(2*PI*(200*t+1500*t*t))";

std::vector<std::string> chirp(double seconds, int rate) {
  return {"-f", "lavfi", "-i", fmt::format("aevalsrc={}:s={}:d={}", CHIRP, rate, seconds)};
}

// Samples are interleaved, so the vector length is frames times channels; the channel count must
// not be zero.
std::uint64_t frames(const DecodedAudio& a) { return a.samples.size() / a.info.channels; }

// Any other alternative of the error gives a fixed text, so a comparison with an expected message
// fails readably instead of throwing.
std::string failure_text(const DecodeError& e) {
  if (auto* f = std::get_if<DecodeFailed>(&e)) return f->message;
  return "not a failure";
}

class DecoderFiles : public ::testing::Test {
 protected:
  // The isolated home also provides tmp.app_data(), under which the tests look for the decoder's
  // decode-tmp directory.
  TempDir tmp{"cz-decoder", TempDir::Home::Isolate};
  fs::path at(const std::string& name) { return tmp.path() / name; }
};

TEST_F(DecoderFiles, ConcatenatesPacketsOfFilesOutsideTheMp4Family) {
  struct Case {
    std::string name;
    std::vector<std::string> codec;
    std::uint64_t exact;     // 0: not exact
    std::uint64_t multiple;  // frames per packet for untrimmed lossy streams
  };
  // Two seconds at 44,100 Hz are 88,200 frames. The PCM and FLAC cases must give exactly that; the
  // lossy ones are only bounded from below, and those with a fixed packet size must also give
  // whole packets.
  const std::vector<Case> cases{
      {"s16.wav", {"-c:a", "pcm_s16le"}, 88'200, 0},  {"f32.wav", {"-c:a", "pcm_f32le"}, 88'200, 0},
      {"a.flac", {"-c:a", "flac"}, 88'200, 0},        {"adpcm.wav", {"-c:a", "adpcm_ima_wav"}, 0, 0},
      {"a.ogg", {"-c:a", "libvorbis"}, 0, 0},         {"a.mp3", {"-c:a", "libmp3lame"}, 0, 1'152},
      {"a.aac", {"-c:a", "aac", "-f", "adts"}, 0, 1'024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = sine(2.0, 44'100);
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    // The output path goes last so that the codec options before it apply to it.
    args.push_back(at(c.name).string());
    make_with_ffmpeg(args);
    auto decoded = decode_audio_file_with_abort(at(c.name));
    ASSERT_TRUE(decoded) << failure_text(decoded.error());
    EXPECT_EQ(decoded->info.sample_rate, 44'100u);
    EXPECT_EQ(decoded->info.channels, 1);
    if (c.exact) {
      EXPECT_EQ(frames(*decoded), c.exact);
      EXPECT_NEAR(decoded->duration_seconds(), 2.0, 1e-9);
    } else {
      EXPECT_GE(frames(*decoded), 88'200u);  // priming and padding stay
    }
    // A remainder would mean that some packet was trimmed. For MP3, 88,200 / 1,152 is 76.6, so at
    // least 77 packets, or 88,704 frames, are needed to cover the tone.
    if (c.multiple) {
      EXPECT_EQ(frames(*decoded) % c.multiple, 0u);
    }
  }
}

// Best lag of the decoded audio against the generated chirp.
int best_lag(const std::vector<float>& got, int rate) {
  // The start value lies below any possible sum, so the first lag is taken at once; 999 lies
  // outside the searched range and cannot pass for a result.
  double best = -1e300;
  int best_lag = 999;
  // A positive result means that the start is missing: with lag 5, decoded sample 2,000 matches
  // the chirp at 2,005. AAC priming of 1,024 frames lies outside the range, so leaving it in
  // cannot be reported as its true offset.
  for (int lag = -200; lag <= 200; ++lag) {
    double sum = 0;
    // The window skips the first 2,000 samples, where the codec is still settling, and needs mono
    // input of at least 40,000 samples, since the index is not checked.
    for (int i = 2'000; i < 40'000; ++i) {
      const double t = static_cast<double>(i + lag) / rate;
      sum += got[static_cast<std::size_t>(i)] * 0.5 * std::sin(2 * std::numbers::pi * (200 * t + 1500 * t * t));
    }
    if (sum > best) {
      best = sum;
      best_lag = lag;
    }
  }
  return best_lag;
}

TEST_F(DecoderFiles, Mp4FamilyKeepsTheDeclaredLengthAndDropsPriming) {
  // The upper-case extension checks that the MP4 rules are chosen without regard to case.
  for (std::string name : {"chirp.m4a", "chirp.MOV"}) {
    SCOPED_TRACE(name);
    auto args = chirp(1.0, 48'000);
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", at(name).string()});
    make_with_ffmpeg(args);
    if (name.ends_with("m4a")) {
      EXPECT_EQ(find_edit_list_media_time(at(name)), 1'024);
    }
    auto decoded = decode_audio_file_with_abort(at(name));
    ASSERT_TRUE(decoded) << failure_text(decoded.error());
    // 48,000 frames are 46.875 AAC packets of 1,024, so an exact count shows that the padding of
    // the last packet is cut as well.
    EXPECT_EQ(frames(*decoded), 48'000u);
    // The length alone would also be right if the priming stayed and the end were cut too far; a
    // lag of zero rules that out.
    EXPECT_EQ(best_lag(decoded->samples, 48'000), 0);
  }
}

TEST_F(DecoderFiles, CountingGivesTheLengthOfTheDecodeWithoutItsSamples) {
  struct Case {
    std::string name;
    std::vector<std::string> codec;
  };
  // Placed and trimmed (MP4 family, ADTS), concatenated (MP3, Ogg), pre-converted by ffmpeg (WebM).
  const Case cases[] = {{"a.m4a", {"-c:a", "aac"}}, {"a.aac", {"-c:a", "aac"}}, {"a.mp3", {"-c:a", "libmp3lame"}},
                        {"a.ogg", {"-c:a", "libvorbis"}}, {"a.webm", {"-c:a", "libopus"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = chirp(1.3, 48'000);
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.push_back(at(c.name).string());
    make_with_ffmpeg(args);
    auto decoded = decode_audio_file_with_abort(at(c.name));
    ASSERT_TRUE(decoded) << failure_text(decoded.error());
    auto counted = count_decoded_frames(at(c.name));
    ASSERT_TRUE(counted) << counted.error();
    // The count has to follow the same placing and trimming rules as the decode, otherwise a
    // length announced from it would differ from the audio delivered later.
    EXPECT_EQ(counted->frames, frames(*decoded));
    EXPECT_EQ(counted->sample_rate, decoded->info.sample_rate);
    EXPECT_EQ(counted->channels, decoded->info.channels);
  }
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test; the rest of the message depends on the temporary path.
  EXPECT_EQ(count_decoded_frames(at("gone.wav")).error().rfind("Failed to open audio file '", 0), 0u);
}

TEST_F(DecoderFiles, TheProbeReadsOnlyADeclaredLength) {
  auto args = sine(1.5, 44'100);
  args.insert(args.end(), {"-c:a", "aac", at("a.m4a").string()});
  make_with_ffmpeg(args);
  auto declared = probe_declared_length(at("a.m4a"));
  ASSERT_TRUE(declared) << declared.error();
  EXPECT_EQ(declared->sample_rate, 44'100u);
  // The expected length is 66,150 frames, and the tolerance of one AAC packet leaves room for a
  // container that counts priming or padding.
  EXPECT_NEAR(static_cast<double>(declared->frames), 1.5 * 44'100, 1024);

  // A WAV written to a pipe leaves its sizes open: its length is only guessed from the bitrate.
  args = sine(1.0, 16'000);
  args.insert(args.end(), {"-f", "wav", "pipe:1"});
  // The command is run by hand because make_with_ffmpeg discards stdout, and here the WAV bytes
  // themselves arrive there.
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = util::ChildGuard::spawn(argv, {.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(child) << child.error();
  auto out = std::move(*child).wait_with_output();
  ASSERT_TRUE(out) << out.error();
  util::testing::write_file(at("piped.wav"), out->stdout_data);
  // The file opens and holds sound, yet the probe must refuse it: a guessed length is worse for
  // the caller than none.
  EXPECT_EQ(probe_declared_length(at("piped.wav")).error(), "Frame count not available in metadata");
  EXPECT_EQ(probe_declared_length(at("gone.wav")).error(), "Failed to open audio file: No such file or directory");
}

TEST_F(DecoderFiles, TakesTheFirstOfTwoAudioTracks) {
  // The tracks differ in length so that the frame count tells which was decoded: 2 s give 96,000
  // frames, the second track would give 144,000.
  make_with_ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=2", "-f", "lavfi", "-i",
                    "sine=sample_rate=48000:duration=3", "-map", "0:a", "-map", "1:a", "-c:a", "aac",
                    at("two.m4a").string()});
  auto decoded = decode_audio_file_with_abort(at("two.m4a"));
  ASSERT_TRUE(decoded) << failure_text(decoded.error());
  EXPECT_EQ(frames(*decoded), 96'000u);
}

TEST_F(DecoderFiles, RefusesFilesWithoutAudioOrNotThere) {
  make_with_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=5:duration=1", "-c:v", "mpeg4",
                    at("video.mp4").string()});
  auto video = decode_audio_file_with_abort(at("video.mp4"));
  ASSERT_FALSE(video);
  EXPECT_EQ(failure_text(video.error()), "No audio track found in file");

  auto missing = decode_audio_file_with_abort(at("missing.wav"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(failure_text(missing.error()).starts_with("Failed to open audio file '")) << failure_text(missing.error());

  // This file exists and has a familiar extension, so opening succeeds and the failure comes from
  // probing the content, with a different message from that of the missing file.
  util::testing::write_file(at("text.wav"), "this is not audio at all");
  auto text = decode_audio_file_with_progress(at("text.wav"));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("Failed to probe audio format: ")) << text.error();
}

TEST_F(DecoderFiles, DamagedMp4KeepsWhatDecodes) {
  auto args = sine(4.0, 48'000);
  // With faststart the index box stands before the media data. Without it the index would be at
  // the end, and the first half of the file could not be decoded at all.
  args.insert(args.end(), {"-c:a", "aac", "-movflags", "+faststart", at("whole.m4a").string()});
  make_with_ffmpeg(args);
  const std::string bytes = util::testing::read_file(at("whole.m4a"));

  {
    // Each block has its own capture, so a warning from one damaged file cannot satisfy the check
    // for the other.
    util::testing::LogCapture logs;
    util::testing::write_file(at("half.m4a"), bytes.substr(0, bytes.size() / 2));
    auto half = decode_audio_file_with_abort(at("half.m4a"));
    ASSERT_TRUE(half) << failure_text(half.error());
    // Half the bytes hold a little less than half of the 4 s, because the index takes its share of
    // the front.
    EXPECT_NEAR(half->duration_seconds(), 1.9, 0.2);
    bool warned = false;
    // About two of four seconds are missing. That is too much to fill up to the declared length,
    // so the decoder keeps the short result and logs it.
    for (const auto& l : logs.lines()) warned |= l.message.starts_with("Canonical extend skipped for ");
    EXPECT_TRUE(warned);
  }
  {
    util::testing::LogCapture logs;
    std::string noisy = bytes;
    // The fixed seed writes the same damage on each run. The 4,000 bytes begin at the middle, so
    // the file must be at least 8,000 bytes long for the writes to stay inside it.
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < 4'000; ++i) noisy[noisy.size() / 2 + i] = static_cast<char>(rng());
    util::testing::write_file(at("noisy.m4a"), noisy);
    auto decoded = decode_audio_file_with_abort(at("noisy.m4a"));
    ASSERT_TRUE(decoded) << failure_text(decoded.error());
    // The full 4 s at 48,000 Hz remain: packets are placed by their timestamps, so one that fails
    // leaves a gap and does not pull the later sound forward.
    EXPECT_EQ(frames(*decoded), 192'000u);
    bool warned = false;
    for (const auto& l : logs.lines()) warned |= l.message.starts_with("Error decoding packet");
    EXPECT_TRUE(warned);
  }
}

// A second of sound whose timestamps jump three hours: the decoder keeps what the file holds instead of
// three hours of silence (4 GB), so a tiny upload cannot claim the memory of a long meeting.
TEST_F(DecoderFiles, ATimestampJumpOfHoursIsNotFilled) {
  // The jump is 48,000 * 3,600 * 3 = 518,400,000 ticks, counted in samples at 48 kHz.
  make_with_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=1:r=48000", "-af",
                    "asetpts='if(gte(N,20),PTS+48000*3600*3,PTS)'", "-c:a", "aac", at("jump3h.m4a").string()});
  // Shows that the input really is tiny, so any large allocation below would come from its
  // timestamps and not from its content.
  ASSERT_LT(fs::file_size(at("jump3h.m4a")), 64u * 1024);
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  auto decoded = decode_audio_file_with_abort(at("jump3h.m4a"), {}, nullptr, IMPORT_MAX_DECODED_BYTES);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(decoded) << failure_text(decoded.error());
  EXPECT_LE(decoded->duration_seconds(), 2.0);
  EXPECT_GT(decoded->duration_seconds(), 0.5);
  // ru_maxrss is the high-water mark of the whole process, in KiB on Linux. The difference is
  // therefore growth beyond the earlier peak, and the limit is 100 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100L * 1024) << "peak resident growth in KiB";
  // Counting must refuse the same gap, or it would announce three hours for a file that decodes to
  // about a second.
  auto counted = count_decoded_frames(at("jump3h.m4a"));
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_LE(counted->duration_seconds(), 2.0);
}

TEST_F(DecoderFiles, AbortFlagsCeilingAndProgress) {
  auto args = sine(2.0, 44'100);
  args.insert(args.end(), {"-c:a", "flac", at("a.flac").string()});
  make_with_ffmpeg(args);

  std::atomic<bool> pause{true}, cancel{false};
  AbortFlags flags{&pause, &cancel};
  auto paused = decode_audio_file_with_abort(at("a.flac"), {}, &flags);
  ASSERT_FALSE(paused);
  // std::get throws when the error holds another alternative, so a decode failure cannot pass for
  // a pause.
  EXPECT_EQ(std::get<ResampleAbort>(paused.error()), ResampleAbort::Paused);

  // A cancel raised by the last progress report lands after the last packet; a pause there is not looked at.
  pause = false;
  ProgressCallback cancel_at_end = [&](std::uint32_t, const std::string& m) {
    // Both flags are raised together; the result must still be Cancelled, since the check after
    // the last packet looks at cancel alone.
    if (m == "Decoding complete") cancel = true, pause = true;
  };
  auto late = decode_audio_file_with_abort(at("a.flac"), cancel_at_end, &flags);
  ASSERT_FALSE(late);
  EXPECT_EQ(std::get<ResampleAbort>(late.error()), ResampleAbort::Cancelled);

  // The previous callback left both flags set, and a stale one would abort the next decode before
  // it reaches its end.
  pause = false, cancel = false;
  ProgressCallback pause_at_end = [&](std::uint32_t, const std::string& m) {
    if (m == "Decoding complete") pause = true;
  };
  EXPECT_TRUE(decode_audio_file_with_abort(at("a.flac"), pause_at_end, &flags));

  // The whole decode would need 88,200 * 4 = 352,800 bytes, well over the ceiling of 100,000.
  auto big = decode_audio_file_with_abort(at("a.flac"), {}, nullptr, 100'000);
  ASSERT_FALSE(big);
  auto too_large = std::get<DecodeTooLarge>(big.error());
  EXPECT_EQ(too_large.limit, 100'000u);
  EXPECT_LT(too_large.bytes, 88'200u * 4);  // stopped inside the loop, not at the end

  std::vector<std::pair<std::uint32_t, std::string>> seen;
  ASSERT_TRUE(decode_audio_file_with_abort(at("a.flac"), [&](std::uint32_t p, const std::string& m) {
    seen.emplace_back(p, m);
  }));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), (std::pair<std::uint32_t, std::string>{100, "Decoding complete"}));
  std::uint32_t last = 0;
  // The last entry is the completion message and is left out. Reports must be at least ten points
  // apart, and because the previous value starts at 0, the first one comes at 10% or later.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_GE(seen[i].first, last + 10);
    EXPECT_EQ(seen[i].second, fmt::format("Decoding audio: {}%", seen[i].first));
    last = seen[i].first;
  }
}

TEST_F(DecoderFiles, PreConvertedKindsGoThroughFfmpeg) {
  for (std::string name : {"a.mkv", "a.webm"}) {
    SCOPED_TRACE(name);
    auto args = sine(1.0, 48'000);
    args.insert(args.end(), {"-c:a", "libvorbis", at(name).string()});
    make_with_ffmpeg(args);
    std::vector<std::string> messages;
    auto decoded = decode_audio_file_with_abort(at(name), [&](std::uint32_t, const std::string& m) {
      messages.push_back(m);
    });
    ASSERT_TRUE(decoded) << failure_text(decoded.error());
    EXPECT_NEAR(decoded->duration_seconds(), 1.0, 0.05);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Converting audio format with FFmpeg...");
    EXPECT_EQ(messages[1], "FFmpeg conversion complete");
    // The converted file has to be gone by the time the decode returns, while the directory itself
    // stays.
    EXPECT_TRUE(fs::is_empty(tmp.app_data() / "decode-tmp"));
  }
}

TEST_F(DecoderFiles, PreConversionFailuresLeaveNothingBehind) {
  const auto dir = decode_tmp_dir();
  ASSERT_TRUE(dir) << dir.error();
  // The mask drops the special bits such as setgid, so the comparison covers the rwx bits alone:
  // full access for the owner and none for others.
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
  util::testing::write_file(at("in.webm"), "x");

  // Exits 0 without writing anything.
  const auto silent = at("silent-ffmpeg");
  // A zero exit status is not enough; the converter must also look at the output, which this
  // script never writes.
  util::testing::write_file(silent, "#!/bin/sh\nexit 0\n");
  fs::permissions(silent, fs::perms::owner_all);
  auto empty = convert_to_wav_with_ffmpeg(at("in.webm"), silent, *dir, {}, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(failure_text(empty.error()), "FFmpeg produced an empty output file. The input may contain no audio.");

  // Hangs until the job is cancelled.
  const auto hang = at("hanging-ffmpeg");
  // With exec the sleep replaces the shell, so ending the child ends the sleep too and no
  // grandchild keeps its pipes open.
  util::testing::write_file(hang, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(hang, fs::perms::owner_all);
  std::atomic<bool> pause{false}, cancel{false};
  AbortFlags flags{&pause, &cancel};
  // The conversion blocks this thread, so the flag has to be raised from another one; 200 ms let
  // the child start first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  auto cancelled = convert_to_wav_with_ffmpeg(at("in.webm"), hang, *dir, {}, &flags);
  // The join comes before the assertions because a fatal one returns from the test, and destroying
  // a thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(std::get<ResampleAbort>(cancelled.error()), ResampleAbort::Cancelled);
  EXPECT_TRUE(fs::is_empty(*dir));
}

// --- the MP4 timeline rules ---

std::string box(std::string_view type, std::string payload) {
  // The size field counts its own four bytes and the four of the type, so a 20-byte payload gives
  // a box of 28. It is written with the high byte first.
  const auto size = static_cast<std::uint32_t>(payload.size() + 8);
  std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                  static_cast<char>(size)};
  return out + std::string(type) + payload;
}
// Writes the low `bytes` bytes of v, high byte first: be(1000, 4) gives 00 00 03 E8.
std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}
std::string audio_trak(std::string elst_payload) {
  // In a handler box the type follows eight bytes of version, flags and a reserved field; "soun"
  // marks the track as audio.
  const std::string hdlr = box("hdlr", be(0, 8) + "soun" + be(0, 12));
  return box("trak", box("mdia", hdlr) + box("edts", box("elst", std::move(elst_payload))));
}
// Version 0 stores the duration and media time in 32 bits each; the last field is the playback
// rate 1.0 in 16.16 fixed point. The version 1 form below widens both times to 64 bits.
std::string elst_v0(std::int32_t media_time) { return be(0, 4) + be(1, 4) + be(1000, 4) + be(static_cast<std::uint32_t>(media_time), 4) + be(0x10000, 4); }
std::string elst_v1(std::int64_t media_time) { return be(0x01000000, 4) + be(1, 4) + be(1000, 8) + be(static_cast<std::uint64_t>(media_time), 8) + be(0x10000, 4); }

// Takes what stands inside a moov box, without the box's own header. The span only borrows the
// string's bytes.
std::optional<std::int64_t> media_time(const std::string& moov_payload) {
  return edit_list_media_time_in_moov(
      std::span(reinterpret_cast<const std::uint8_t*>(moov_payload.data()), moov_payload.size()));
}

TEST(CanonicalTimeline, EditListSearch) {
  EXPECT_EQ(media_time(audio_trak(elst_v0(1024))), 1024);
  // The value does not fit in 32 bits, so it comes back right only when the version 1 field is
  // read at full width.
  EXPECT_EQ(media_time(audio_trak(elst_v1(5'000'000'000))), 5'000'000'000);
  // A media time of 0 or -1 says nothing about priming, so the search goes on to the next audio
  // track; when no other track follows, there is no result.
  EXPECT_EQ(media_time(audio_trak(elst_v0(0)) + audio_trak(elst_v0(2112))), 2112);
  EXPECT_EQ(media_time(audio_trak(elst_v1(-1)) + audio_trak(elst_v1(960))), 960);
  EXPECT_EQ(media_time(audio_trak(elst_v0(-1))), std::nullopt);
  // A child whose size runs past its parent ends the walk.
  std::string broken = audio_trak(elst_v0(1024));
  // Byte 3 is the low byte of the track's size. The box is 84 bytes long and now claims 134, more
  // than the payload around it holds.
  broken[3] = static_cast<char>(broken[3] + 50);
  EXPECT_EQ(media_time(broken), std::nullopt);

  TempDir tmp("cz-boxes");
  util::testing::write_file(tmp.path() / "a.mp4", box("ftyp", "M4A ") + box("moov", audio_trak(elst_v0(1024))));
  // Without a delay from the codec the edit list decides: 1,024 ticks of 1/48,000 s are 1,024
  // frames. The next two calls show that a codec delay takes precedence, and that without a time
  // base the ticks cannot be converted and the skip is 0.
  EXPECT_EQ(start_skip_frames_from_codec_or_edit_list(tmp.path() / "a.mp4", std::nullopt, TimeBase{1, 48'000}, 48'000),
            1024u);
  EXPECT_EQ(start_skip_frames_from_codec_or_edit_list(tmp.path() / "a.mp4", 2112, TimeBase{1, 48'000}, 48'000), 2112u);
  EXPECT_EQ(start_skip_frames_from_codec_or_edit_list(tmp.path() / "a.mp4", std::nullopt, std::nullopt, 48'000), 0u);
  util::testing::write_file(tmp.path() / "a.wav", box("moov", audio_trak(elst_v0(1024))));
  EXPECT_EQ(start_skip_frames_from_codec_or_edit_list(tmp.path() / "a.wav", std::nullopt, TimeBase{1, 48'000}, 48'000),
            0u);
}

TEST(CanonicalTimeline, Candidates) {
  for (auto name : {"a.mp4", "a.M4A", "b.Mov", "c.aac"}) EXPECT_TRUE(is_canonical_timeline_candidate(name)) << name;
  // The last two names have no usable extension: "m4a" has no dot and "a." has nothing after it.
  for (auto name : {"a.wav", "a.mp3", "a.flac", "a.ogg", "a.mkv", "a.webm", "a.wma", "m4a", "a."})
    EXPECT_FALSE(is_canonical_timeline_candidate(name)) << name;
}

TEST(CanonicalTimeline, PlacementAt48k) {
  // Gaps stay silent and the later packet wins an overlap.
  std::vector<float> out;
  // The three packets cover frames 0-3, 8-11 and 2-5. The last overwrites frames 2 and 3, and
  // nothing covers 6 and 7, which stay silent.
  copy_packet_into_timeline(out, std::vector<float>(4, 1.0f), 1, 0, 4);
  copy_packet_into_timeline(out, std::vector<float>(4, 2.0f), 1, 8, 4);
  copy_packet_into_timeline(out, std::vector<float>(4, 3.0f), 1, 2, 4);
  EXPECT_EQ(out, (std::vector<float>{1, 1, 3, 3, 3, 3, 0, 0, 2, 2, 2, 2}));
  // A short packet is completed with silence.
  std::vector<float> shorter;
  copy_packet_into_timeline(shorter, std::vector<float>(2, 1.0f), 1, 0, frames_to_place(4, 2, 48'000));
  EXPECT_EQ(shorter, (std::vector<float>{1, 1, 0, 0}));
  // An excess of up to one millisecond is kept.
  EXPECT_EQ(frames_to_place(1024, 1024 + 48, 48'000), 1024u + 48);
  // One millisecond is 48 frames here. At 49 the whole excess is dropped, not just the part over
  // the limit. With no declared length, as in the next line, the decoded length counts.
  EXPECT_EQ(frames_to_place(1024, 1024 + 49, 48'000), 1024u);
  EXPECT_EQ(frames_to_place(0, 700, 48'000), 700u);

  // One tick is one frame at this rate, so the expected numbers involve no rounding.
  const TimeBase tb{1, 48'000};
  EXPECT_EQ(packet_frame_span(tb, 1024, 2048, 1024, 48'000), (std::pair<std::uint64_t, std::uint64_t>{1024, 2048}));
  EXPECT_EQ(packet_frame_span(tb, 1024, 0, 1024, 48'000), std::nullopt);
  EXPECT_EQ(packet_frame_span(tb, 0, 0, 1024, 0), std::nullopt);

  // A gap may add as much silence as was decoded, or a minute when that is more.
  EXPECT_TRUE(gap_is_fillable(100, 200, 0, 48'000));
  // A minute is 2,880,000 frames. Only 1,000 frames were decoded, so the minute is the limit, and
  // the next line exceeds it by one frame. After an hour of sound a whole further hour is allowed.
  EXPECT_TRUE(gap_is_fillable(1'000 + 60 * 48'000, 1'000, 1'000, 48'000));
  EXPECT_FALSE(gap_is_fillable(1'001 + 60 * 48'000, 1'000, 1'000, 48'000));
  EXPECT_TRUE(gap_is_fillable(2 * 3'600 * 48'000, 3'600 * 48'000, 3'600 * 48'000, 48'000));
  EXPECT_FALSE(gap_is_fillable(3 * 3'600 * 48'000, 48'000, 48'000, 48'000));
}

TEST(CanonicalTimeline, TrimOrExtend) {
  using K = TrimOutcome::Kind;
  struct Case {
    std::uint64_t have, target;
    TrimOutcome outcome;
    std::uint64_t after;
  };
  for (const auto& c : std::vector<Case>{{48'000, 48'000, {K::Unchanged, 0}, 48'000},
                                         {60'000, 48'000, {K::Trimmed, 12'000}, 48'000},
                                         {36'000, 48'000, {K::Extended, 12'000}, 48'000},
                                         {60'001, 48'000, {K::ResizeSkipped, 12'001}, 60'001},
                                         {35'999, 48'000, {K::ExtendSkipped, 12'001}, 35'999}}) {
    // Lengths in the table are frames, so the stereo buffer holds twice as many samples. A change
    // of 12,000 frames is still made in either direction; at 12,001 the buffer stays as it was.
    std::vector<float> s(c.have * 2, 0.5f);
    EXPECT_EQ(trim_or_extend_interleaved(s, c.target, 2, 48'000), c.outcome) << c.have;
    EXPECT_EQ(s.size(), c.after * 2);
  }
}

// --- the conversion to 16 kHz mono ---

DecodedAudio tone(std::uint32_t rate, std::uint16_t channels, std::size_t frames, float amplitude = 0.5f) {
  // Each channel carries the same sine, so averaging the channels keeps the amplitude.
  DecodedAudio a;
  a.info = {rate, channels};
  a.samples.resize(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint16_t c = 0; c < channels; ++c)
      a.samples[i * channels + c] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / rate));
  return a;
}

float peak(const std::vector<float>& s) {
  float p = 0;
  for (float v : s) p = std::max(p, std::fabs(v));
  return p;
}

TEST(WhisperFormat, MixesScalesAndResamples) {
  auto stereo = to_whisper_format_with_progress(tone(48'000, 2, 480'000));
  ASSERT_TRUE(stereo);
  // 480,000 frames at 48 kHz are 10 s, which is 160,000 samples at 16 kHz.
  EXPECT_EQ(stereo->size(), 160'000u);

  auto loud = to_whisper_format_with_progress(tone(16'000, 1, 16'000, 2.0f));
  ASSERT_TRUE(loud);
  EXPECT_NEAR(peak(*loud), 1.0f, 1e-3);
  // Scaling only lowers a peak above 1.0; a signal below it is not raised.
  auto quiet = to_whisper_format_with_progress(tone(16'000, 1, 16'000, 0.9f));
  ASSERT_TRUE(quiet);
  EXPECT_NEAR(peak(*quiet), 0.9f, 1e-3);

  // The input is already 16 kHz mono, so each output sample can be compared directly with the
  // input it came from.
  DecodedAudio broken{{NAN, INFINITY, 0.25f}, {16'000, 1}};
  auto cleaned = to_whisper_format_with_progress(broken);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(*cleaned, (std::vector<float>{0.0f, 0.0f, 0.25f}));

  DecodedAudio no_rate{{0.1f}, {0, 1}};
  auto unknown = to_whisper_format_with_progress(no_rate);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(std::get<std::string>(unknown.error()), "Unknown sample rate");

  // No samples is a valid input with an empty result, unlike the unknown rate above.
  auto empty = to_whisper_format_with_progress(DecodedAudio{{}, {44'100, 1}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(WhisperFormat, PinsTheLengthWithin4000Samples) {
  // The limit is inclusive in both directions: 4,000 samples too many are cut and 4,000 too few
  // are filled with zeros. At 4,001 the vector keeps its length.
  std::vector<float> longer(20'000 + 4'000, 0.1f);
  pin_length(longer, 20'000, 48'000);
  EXPECT_EQ(longer.size(), 20'000u);
  std::vector<float> shorter(20'000 - 4'000, 0.1f);
  pin_length(shorter, 20'000, 48'000);
  EXPECT_EQ(shorter.size(), 20'000u);
  EXPECT_EQ(shorter.back(), 0.0f);
  std::vector<float> far(20'000 + 4'001, 0.1f);
  pin_length(far, 20'000, 48'000);
  EXPECT_EQ(far.size(), 24'001u);
}

TEST(WhisperFormat, LongInputsAreResampledInChunks) {
  // 360 s at 44,100 Hz are 15,876,000 samples, and 5,760,000 at 16 kHz. The 72 chunks reported
  // below are therefore 5 s each.
  const auto six_minutes = tone(44'100, 1, 15'876'000);
  std::vector<std::pair<std::uint32_t, std::string>> seen;
  auto chunked = to_whisper_format_with_progress(six_minutes, [&](std::uint32_t p, const std::string& m) {
    seen.emplace_back(p, m);
  });
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->size(), 5'760'000u);
  // One report for each of the 72 chunks and the closing one.
  ASSERT_EQ(seen.size(), 73u);
  EXPECT_EQ(seen[0].second, "Resampling chunk 1 of 72 (1%)...");
  EXPECT_EQ(seen[71].first, 100u);
  EXPECT_EQ(seen[72], (std::pair<std::uint32_t, std::string>{100, "Resampling complete"}));

  // Resampling in one pass serves as the reference. It may come out longer, so only the chunked
  // length is compared; the small tolerance would show clicks or shifts where chunks meet.
  auto once = pipeline::resample(six_minutes.samples, 44'100, 16'000);
  ASSERT_TRUE(once);
  ASSERT_GE(once->size(), chunked->size());
  double worst = 0;
  for (std::size_t i = 0; i < chunked->size(); ++i) worst = std::max(worst, std::fabs(double((*chunked)[i]) - (*once)[i]));
  EXPECT_LT(worst, 1e-5);

  // A pause between chunks stops the conversion.
  std::atomic<bool> pause{false}, cancel{false};
  AbortFlags flags{&pause, &cancel};
  // The callback raises the flag while the first chunk is being reported, so the conversion begins
  // unpaused and stops at a later check.
  auto paused = to_whisper_format_with_progress(
      six_minutes, [&](std::uint32_t, const std::string&) { pause = true; }, &flags);
  ASSERT_FALSE(paused);
  EXPECT_EQ(std::get<ResampleAbort>(paused.error()), ResampleAbort::Paused);
}

}  // namespace
}  // namespace corvane::audio::decoder
