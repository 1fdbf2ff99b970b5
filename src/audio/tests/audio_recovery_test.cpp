/*
 * Rebuilds meeting audio from what an interrupted recording leaves on disk, using real encodes in
 * temporary folders. The helpers make the sources: encode writes a tone as a checkpoint chunk, and
 * raw_track writes a 16-bit WAV with an optional journal. The fixture tests merge chunks into
 * audio.mp4, and the sweep test needs that merge first because it weighs source lengths against
 * the result. The TruthRender tests turn raw tracks and clock records into start delays, an ffmpeg
 * graph and a rendered file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio/ffmpeg/encode.h"
#include "audio/recording/audio_recovery.h"
#include "audio/recording/incremental_saver.h"
#include "audio/recording/truth_files.h"
#include "audio/recording/truth_render.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::recording {
namespace {
namespace fs = std::filesystem;

std::vector<float> tone_440hz(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(2.0f * 3.14159f * 440.0f * i / 16000.0f);
  return s;
}

// Returns void because ASSERT_TRUE does a plain return on failure. That leaves only this helper,
// so the caller carries on after a failed encode.
void encode(const fs::path& out, double secs) {
  auto samples = tone_440hz(static_cast<std::size_t>(secs * 16000));
  ASSERT_TRUE(ffmpeg::encode_single_audio(ffmpeg::sample_bytes(samples), 16000, 1, out));
}

// A raw track of `samples` samples, its journal with one clock record when `clock` is given.
void raw_track(const fs::path& folder, std::uint8_t track, std::size_t samples,
               std::optional<std::pair<std::uint64_t, std::uint32_t>> clock) {
  // The header is made without the sample count and is not patched later, so a reader cannot learn
  // the true data length from it.
  auto h = wav_header(1);
  std::string wav(reinterpret_cast<const char*>(h.data()), h.size());
  for (float x : tone_440hz(samples)) {
    const std::int16_t v = to_pcm16(x);
    wav.append(reinterpret_cast<const char*>(&v), 2);
  }
  util::testing::write_file(folder / truth_wav_name(track), wav);
  if (clock) {
    auto jh = journal_header(track);
    std::vector<std::uint8_t> j(jh.begin(), jh.end());
    // The pair is (time in ns, sample position), and the record takes the position first.
    // {5'000'000'000, 16000} puts sample 16000 at 5.0 s, so the track began at 4.0 s.
    append_record(j, {1, 0, clock->second, clock->first, 0, 0});
    util::testing::write_file(folder / truth_journal_name(track), std::string(j.begin(), j.end()));
  }
}

struct RecoveryFixture : ::testing::Test {
  util::testing::TempDir root{"cz-recover"};
  fs::path folder = root / "Weekly_2024-05-01_10-30";
  fs::path chunks = folder / ".checkpoints";
  void SetUp() override { fs::create_directories(chunks); }
  void make_chunks(std::initializer_list<std::uint32_t> numbers, double secs = 1.0) {
    for (auto n : numbers) encode(chunks / checkpoint_file_name(n), secs);
  }
};

TEST_F(RecoveryFixture, ReadableChunksGapsAndTheDroppedLastChunk) {
  make_chunks({0, 1, 2, 3, 4});
  util::testing::write_file(chunks / "audio_chunk_abc.mp4", "x");
  util::testing::write_file(chunks / "notes.txt", "x");
  auto ok = recover_audio_from_checkpoints(folder);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, "success");
  EXPECT_EQ(ok->chunk_count, 5u);
  // The estimate is 30 s for each merged chunk, not a measurement: 5 chunks give 150, while these
  // 1 s chunks make a file of about 5 s.
  EXPECT_EQ(ok->estimated_duration_seconds, 150.0);
  EXPECT_EQ(ok->message, "Successfully recovered 5 checkpoint files");
  EXPECT_NEAR(*mp4_duration_secs(folder / "audio.mp4"), 5.0, 0.2);
  EXPECT_EQ(util::testing::mode_of(folder / "audio.mp4"), 0600u);
  EXPECT_EQ(ok->to_json().dump(),
            R"({"status":"success","chunk_count":5,"estimated_duration_seconds":150.0,"audio_file_path":")" +
                (folder / "audio.mp4").string() + R"(","message":"Successfully recovered 5 checkpoint files"})");

  // The last chunk cut short by a kill.
  const auto last = chunks / checkpoint_file_name(4);
  // Half a file is an unreadable chunk. It may be dropped because it is the last one; an
  // unreadable chunk in the middle refuses the merge, as the next test shows.
  fs::resize_file(last, fs::file_size(last) / 2);
  auto cut = recover_audio_from_checkpoints(folder);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->status, "partial");
  EXPECT_EQ(cut->chunk_count, 4u);
  EXPECT_EQ(cut->estimated_duration_seconds, 120.0);
  EXPECT_EQ(cut->message, "Recovered 4 of 5 checkpoint files (dropped the unreadable last chunk audio_chunk_004.mp4)");

  fs::remove(last);
  // Chunks 0, 1 and 3 remain. All are readable, but the hole at 2 makes the result partial.
  fs::remove(chunks / checkpoint_file_name(2));
  auto gaps = recover_audio_from_checkpoints(folder);
  ASSERT_TRUE(gaps);
  EXPECT_EQ(gaps->status, "partial");
  EXPECT_EQ(gaps->message, "Recovered 3 checkpoint files (some chunks missing)");
}

TEST_F(RecoveryFixture, UnreadableChunksRefuseTheMergeAndEmptyFoldersAnswerNone) {
  util::testing::write_file(chunks / checkpoint_file_name(0), "not audio");
  // The only chunk is also the last, but dropping it would leave nothing to merge, so the status
  // is failed. It still arrives as a value, not as an error.
  auto lone = recover_audio_from_checkpoints(folder);
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->status, "failed");
  EXPECT_EQ(lone->chunk_count, 0u);
  EXPECT_EQ(lone->message, "Unreadable checkpoint file(s): audio_chunk_000.mp4");
  EXPECT_FALSE(lone->audio_file_path);
  // This overwrites chunk 0 with real audio, so just 1 and 3 are bad. The count in the refusal is
  // then the 5 files present, unlike the 0 of the lone case.
  make_chunks({0, 2, 4});
  util::testing::write_file(chunks / checkpoint_file_name(1), "x");
  util::testing::write_file(chunks / checkpoint_file_name(3), "x");
  auto two = recover_audio_from_checkpoints(folder);
  EXPECT_EQ(two->chunk_count, 5u);
  EXPECT_EQ(two->message, "Unreadable checkpoint file(s): audio_chunk_001.mp4, audio_chunk_003.mp4");

  util::testing::TempDir other("cz-recover");
  EXPECT_EQ(recover_audio_from_checkpoints(other.path())->message, "No checkpoint directory found");
  fs::create_directories(other / ".checkpoints");
  util::testing::write_file(other / ".checkpoints" / "notes.txt", "x");
  auto none = recover_audio_from_checkpoints(other.path());
  EXPECT_EQ(none->status, "none");
  EXPECT_EQ(none->message, "No checkpoint files found");
}

TEST_F(RecoveryFixture, TheCommandActsOnlyOnMeetingFolders) {
  make_chunks({0});
  auto ok = recover_audio_command(root.path(), "Weekly_2024-05-01_10-30");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["status"], "success");
  fs::create_directories(root / "notes");
  EXPECT_EQ(recover_audio_command(root.path(), "notes").error(),
            "Failed to recover audio: " + (root / "notes").string() + " is not a meeting folder");
  // The directory exists, so the refusal cannot come from a missing path: a name that climbs out
  // of the root is turned down as no meeting folder.
  fs::create_directories(root / ".." / "x");
  EXPECT_TRUE(recover_audio_command(root.path(), "../x").error().ends_with("is not a meeting folder"));
  EXPECT_EQ(recover_audio_command(root.path(), "missing").error(),
            "Meeting folder does not exist: " + (root / "missing").string());
}

TEST_F(RecoveryFixture, TheSweepRemovesCheckpointsOnlyWhenNothingIsLonger) {
  // Lengths decide this test. Two 2 s chunks make a 4 s audio.mp4. The 6 s raw track is longer, so
  // the sources stay; the later 4 s track only equals it, so the checkpoints can go.
  make_chunks({0, 1}, 2.0);
  fs::create_directories(folder / ".checkpoints_system");
  for (std::uint32_t i = 0; i < 3; ++i) encode(folder / ".checkpoints_system" / checkpoint_file_name(i), 1.0);
  ASSERT_TRUE(recover_audio_from_checkpoints(folder));
  // A raw track longer than audio.mp4 keeps every source.
  raw_track(folder, 0, 16000 * 6, std::nullopt);
  auto kept = sweep_sources(folder);
  ASSERT_TRUE(std::holds_alternative<KeptSources>(kept));
  EXPECT_TRUE(std::get<KeptSources>(kept).short_case);
  EXPECT_TRUE(std::get<KeptSources>(kept).message.ends_with(" s but a source covers 6.0 s")) << std::get<KeptSources>(kept).message;
  EXPECT_TRUE(fs::exists(folder / ".checkpoints"));
  EXPECT_TRUE(fs::exists(folder / "audio_system.mp4"));  // the channel was merged and its folder removed
  EXPECT_FALSE(fs::exists(folder / ".checkpoints_system"));

  raw_track(folder, 0, 16000 * 4, std::nullopt);
  auto swept = sweep_sources(folder);
  ASSERT_TRUE(std::holds_alternative<CleanupCounts>(swept));
  EXPECT_EQ(std::get<CleanupCounts>(swept).removed, 3u);  // two chunks and the list
  EXPECT_FALSE(fs::exists(folder / ".checkpoints"));
  EXPECT_TRUE(fs::exists(folder / truth_wav_name(0)));  // raw tracks are never deleted here
}

TEST(TruthRender, DelaysGraphAndCommand) {
  util::testing::TempDir dir("cz-render");
  util::testing::LogCapture logs;
  // Track 0 has sample 0 at 4.2 s. Track 1 has sample 16000 at 5.0 s, which puts its start one
  // second earlier, at 4.0 s. Track 1 therefore gets delay 0 and track 0 gets 200 ms.
  raw_track(dir.path(), 0, 1600, std::pair<std::uint64_t, std::uint32_t>{4'200'000'000, 0});
  raw_track(dir.path(), 1, 1600, std::pair<std::uint64_t, std::uint32_t>{5'000'000'000, 16000});
  auto inputs = truth_inputs(dir.path());
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_DOUBLE_EQ(inputs[0].start_ns, 4.2e9);
  EXPECT_DOUBLE_EQ(inputs[1].start_ns, 4.0e9);
  EXPECT_EQ(start_delays_ms(inputs), (std::vector<std::uint64_t>{200, 0}));
  // Delays round to the nearest millisecond: 1.5 ms gives 2, and 1.4 ms below gives 1.
  inputs[1].start_ns = inputs[0].start_ns + 1.5e6;
  EXPECT_EQ(start_delays_ms(inputs), (std::vector<std::uint64_t>{0, 2}));
  inputs[1].start_ns = inputs[0].start_ns + 1.4e6;
  EXPECT_EQ(start_delays_ms(inputs), (std::vector<std::uint64_t>{0, 1}));
  // start_ns still lies 1.4 ms later, so the zero delay comes from the missing anchor alone.
  inputs[1].anchored = false;
  EXPECT_EQ(start_delays_ms(inputs), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(logs.count_containing("a truth track has no anchor"), 1u);
  // Even a 0 ms input gets its own adelay, and a single track still passes through amix, so both
  // graphs end in [out]. duration=longest keeps the mix running to the end of the longest track,
  // and normalize=0 stops amix from scaling the inputs down.
  EXPECT_EQ(render_filter_graph({0, 1250}),
            "[0:a]adelay=delays=0:all=1[a0];[1:a]adelay=delays=1250:all=1[a1];[a0][a1]amix=inputs=2:duration=longest:"
            "normalize=0[out]");
  EXPECT_EQ(render_filter_graph({0}), "[0:a]adelay=delays=0:all=1[a0];[a0]amix=inputs=1:duration=longest:normalize=0[out]");
  auto argv = render_command("/usr/bin/ffmpeg", inputs, {0, 1250}, "out.partial");
  EXPECT_EQ(argv.front(), "/usr/bin/ffmpeg");
  EXPECT_EQ(argv[5], inputs[0].path.string());
  EXPECT_EQ(argv.back(), "out.partial");

}

TEST(TruthRender, AnOpenSizedTrackRendersAndTinyTracksAreLeftOut) {
  util::testing::TempDir dir("cz-render");
  EXPECT_EQ(render_truth_audio(dir.path())->message, "No checkpoint files and no truth audio found");
  raw_track(dir.path(), 0, 16000 * 2, std::pair<std::uint64_t, std::uint32_t>{1'000'000'000, 0});
  // Sixty zero bytes do not count as a track, so the render below uses track 0 alone.
  util::testing::write_file(dir / truth_wav_name(1), std::string(60, '\0'));
  auto inputs = truth_inputs(dir.path());
  ASSERT_EQ(inputs.size(), 1u);
  auto rendered = render_truth_audio(dir.path());
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(rendered->status, "success") << rendered->message;
  EXPECT_EQ(rendered->message, "Rebuilt from the truth track(s) mic (no readable checkpoint)");
  EXPECT_NEAR(rendered->estimated_duration_seconds, 2.0, 1e-9);
  EXPECT_NEAR(*mp4_duration_secs(dir / "audio.mp4"), 2.0, 0.1);
  EXPECT_EQ(util::testing::mode_of(dir / "audio.mp4"), 0600u);

  const auto header = wav_header(1);
  util::testing::write_file(dir / truth_wav_name(0), std::string(header.begin(), header.end()) + "xx");
  // This text is longer than the file skipped above. A render that ffmpeg rejects comes back as a
  // failed status with a message, not as an error.
  util::testing::write_file(dir / truth_wav_name(1), "RIFFgarbage-that-is-longer-than-sixty-bytes-of-header-xxxxxxxxxxxxxxxxxxx");
  auto failed = render_truth_audio(dir.path());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_TRUE(failed->message.starts_with("FFmpeg truth render failed: ")) << failed->message;
}

}  // namespace
}  // namespace corvane::audio::recording
