/*
 * Checks the saver that buffers a recording's samples, writes a checkpoint file for every 30 s of
 * audio, and joins the checkpoints into one output when it finishes. Tests that count saves use a
 * fake encoder, those that need a certain failure use scripts in ffmpeg's place, and those that
 * measure durations run the real program. The rule behind most of them is that audio leaves the
 * buffer, or a checkpoint leaves the disk, only once the next form of it is whole. The crash test
 * runs this same binary again as a child process and kills it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/ffmpeg/encode.h"
#include "audio/recording/checkpoint_tools.h"
#include "audio/recording/incremental_saver.h"
#include "audio/recording/meeting_preparation.h"
#include "audio/recording/raw_checkpoint.h"
#include "audio/tests/cutting_ffmpeg.h"
#include "util/json.h"
#include "util/process.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::recording {
namespace {

namespace fs = std::filesystem;
using util::testing::write_file;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";

// A quiet sine with a period of about 100 samples, 160 Hz at 16 kHz. Passing the position reached
// so far as the offset keeps the wave continuous across chunks.
std::vector<float> wave_chunk(std::size_t n, std::size_t offset = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.25f * static_cast<float>(std::sin((offset + i) * 0.0628));
  return out;
}

// The members are initialised in this order, each path from the one above it. A test may point
// folder elsewhere before it calls make, but must then create the checkpoint folder itself.
struct SaverFixture : ::testing::Test {
  util::testing::TempDir tmp{"cz-saver"};
  fs::path root = tmp / "root";
  fs::path folder = root / "Sync_2025-03-14_09-26";

  void SetUp() override { fs::create_directories(folder / ".checkpoints"); }

  std::unique_ptr<IncrementalAudioSaver> make(SaverTools tools = {}, std::string output = "audio.mp4") {
    // The real ffmpeg is filled in only when the test gave neither a program nor an encoder.
    if (!tools.ffmpeg && !tools.encode) tools.ffmpeg = kFfmpeg;
    tools.recordings_root = root;
    auto saver = IncrementalAudioSaver::new_with_paths(folder, 16000, ".checkpoints", output, std::move(tools));
    EXPECT_TRUE(saver) << saver.error();
    return std::move(*saver);
  }

  // An encoder that writes a small file, or fails while `failing` is set; records the sample count of each call.
  SaverTools fake_encoder(std::vector<std::size_t>& calls, const bool& failing) {
    SaverTools tools;
    // Both arguments are held by reference: the caller's variables must outlive the saver, and
    // flipping the flag changes the very next save.
    tools.encode = [&calls, &failing](std::span<const float> s, std::uint32_t, const fs::path& out,
                                      const ffmpeg::RunLimits&) -> util::Status {
      calls.push_back(s.size());
      if (failing) return util::fail("encoder down");
      write_file(out, std::string(600, 'x'));
      return util::ok();
    };
    return tools;
  }
};

TEST_F(SaverFixture, NamesChannelsAndTheConcatLine) {
  // The index is padded to three digits and simply grows wider from 1000 on.
  EXPECT_EQ(checkpoint_file_name(0), "audio_chunk_000.mp4");
  EXPECT_EQ(checkpoint_file_name(1000), "audio_chunk_1000.mp4");
  // A quote cannot be escaped inside single quotes, so the text is closed, an escaped quote added,
  // and the text opened again. The file name after the quote then still belongs to the same path.
  EXPECT_EQ(concat_list_line("/tmp/a'b/audio_chunk_000.mp4"), "file '/tmp/a'\\''b/audio_chunk_000.mp4'\n");
  EXPECT_EQ(channel_for_output("audio_system.mp4"), SaveChannel::Sys);
  EXPECT_FALSE(channel_for_output("other.mp4"));
  // The fixture creates only ".checkpoints". A missing folder is refused, not created.
  auto missing = IncrementalAudioSaver::new_with_paths(folder, 16000, ".checkpoints_mic", "audio_mic.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Checkpoints directory does not exist: " + (folder / ".checkpoints_mic").string());
  auto saver = make();
  auto none = saver->finalize();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No audio checkpoints to merge - recording may have failed");
  // A channel that never got audio (the post-echo-cancelling one without system audio) leaves no empty folder.
  EXPECT_FALSE(fs::exists(folder / ".checkpoints"));
  // One with something left in it keeps it.
  fs::create_directories(folder / ".checkpoints");
  write_file(folder / ".checkpoints" / "audio_chunk_000.mp4.partial", "x");
  // A ".partial" file is not a checkpoint, so there is still nothing to merge, yet its presence
  // keeps the folder from being removed.
  EXPECT_FALSE(make()->finalize());
  EXPECT_TRUE(fs::exists(folder / ".checkpoints" / "audio_chunk_000.mp4.partial"));
}

TEST_F(SaverFixture, ShortRecordingBecomesOneCheckpointThenOneFile) {
  auto saver = make();
  // 299 chunks of 1,600 samples, one chunk short of the 480,000 that trigger a checkpoint, so the
  // file comes entirely from what finalize writes out.
  const std::size_t total = 478'400;  // 29.9 s
  for (std::size_t at = 0; at < total; at += 1600) ASSERT_TRUE(saver->add_chunk(wave_chunk(1600, at)));
  EXPECT_EQ(saver->checkpoint_count(), 0u);
  auto out = saver->finalize();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, folder / "audio.mp4");
  // Only the owner may read or write the recording.
  EXPECT_EQ(util::testing::mode_of(*out), 0600u);
  EXPECT_NEAR(*mp4_duration_secs(*out), 29.9, 0.1);
  EXPECT_FALSE(fs::exists(folder / ".checkpoints"));
  auto stats = saver->counters()->stats();
  EXPECT_EQ(stats.samples_received, total);
  EXPECT_EQ(stats.samples_saved, total);
  EXPECT_TRUE(stats.finalized);
  EXPECT_GT(stats.first_audio_ms, 0u);
}

TEST_F(SaverFixture, CheckpointOnTheThreeHundredthChunkAndBackOff) {
  std::vector<std::size_t> calls;
  bool failing = false;
  auto saver = make(fake_encoder(calls, failing));
  for (int i = 1; i <= 299; ++i) ASSERT_TRUE(saver->add_chunk(wave_chunk(1600)));
  EXPECT_TRUE(calls.empty());
  ASSERT_TRUE(saver->add_chunk(wave_chunk(1600)));
  // The 300th chunk brings the buffer to exactly 480,000 samples, and the save takes all of it in
  // one call.
  EXPECT_EQ(calls, std::vector<std::size_t>{480'000});
  EXPECT_TRUE(fs::exists(folder / ".checkpoints" / "audio_chunk_000.mp4"));

  // While saving fails: attempts after 16,000, 32,000, … 256,000, then every 480,000 new samples.
  util::testing::LogCapture logs;
  failing = true;
  calls.clear();
  std::vector<std::uint64_t> waits;
  std::uint64_t since = 0;
  for (std::size_t sent = 0; sent < 400 * 16000; sent += 1600) {
    // Counted before the call, since an attempt made inside add_chunk already includes this chunk.
    since += 1600;
    const std::size_t before = calls.size();
    (void)saver->add_chunk(wave_chunk(1600));
    if (calls.size() != before) {
      waits.push_back(since);
      since = 0;
    }
  }
  EXPECT_EQ(waits[0], 480'000u);  // the first failure comes at the normal threshold
  // The wait doubles from 1 s of audio up to 16 s, and then goes back to the normal 30 s instead
  // of doubling to 32.
  EXPECT_EQ(std::vector<std::uint64_t>(waits.begin() + 1, waits.begin() + 8),
            (std::vector<std::uint64_t>{16'000, 32'000, 64'000, 128'000, 256'000, 480'000, 480'000}));
  // The loop sent 6,400,000 samples, but the buffer stops growing at 4,800,000, which is 300 s. A
  // long failure therefore costs audio rather than memory without limit.
  EXPECT_EQ(saver->pending_samples(), 4'800'000u);
  EXPECT_EQ(saver->checkpoint_count(), 1u);
  EXPECT_EQ(saver->counters()->failed_saves.load(), calls.size());
  // The episode's failures say why once, not at every retry.
  EXPECT_GT(calls.size(), 10u);
  // The message counts checkpoints from one: "checkpoint 2" is the file with index 001.
  EXPECT_EQ(logs.count_containing("Saving checkpoint 2 failed, retrying with back-off: encoder down"), 1u);

  // Once it works again, the retry writes the next index with everything buffered.
  failing = false;
  // Part of this wait had already passed when the failing loop ended, so the retry falls somewhere
  // inside these chunks, and what follows it stays buffered for the next checkpoint.
  const auto wait = saver->backoff()->wait_samples;
  for (std::uint64_t sent = 0; sent < wait; sent += 1600) ASSERT_TRUE(saver->add_chunk(wave_chunk(1600)));
  EXPECT_EQ(calls.back(), 4'800'000u);
  EXPECT_FALSE(saver->backoff());
  EXPECT_EQ(saver->checkpoint_count(), 2u);
  EXPECT_TRUE(fs::exists(folder / ".checkpoints" / "audio_chunk_001.mp4"));

  // A later episode is reported again.
  failing = true;
  for (int i = 0; i < 300; ++i) (void)saver->add_chunk(wave_chunk(1600));
  EXPECT_EQ(logs.count_containing("Saving checkpoint 3 failed, retrying with back-off: encoder down"), 1u);
}

TEST_F(SaverFixture, QuoteInThePathMergesTwoRealCheckpoints) {
  // The path is written in single quotes into the list that ffmpeg joins from, so the apostrophe
  // would end the name early if it were not escaped.
  folder = root / "Bob's sync_2025-03-14_09-26";
  fs::create_directories(folder / ".checkpoints");
  auto saver = make({}, "audio_mic.mp4");
  ASSERT_TRUE(saver->add_chunk(wave_chunk(480'000)));
  // One second stays below the threshold and is written by finalize as a second checkpoint. That
  // gives a join of two real files, 30 s and 1 s.
  ASSERT_TRUE(saver->add_chunk(wave_chunk(16'000)));
  auto out = saver->finalize();
  ASSERT_TRUE(out) << out.error();
  EXPECT_NEAR(*mp4_duration_secs(*out), 31.0, 0.1);
  EXPECT_FALSE(fs::exists(folder / ".checkpoints"));
}

TEST_F(SaverFixture, AShortJoinIsAFailedFinalizeThatKeepsItsCheckpoints) {
  // The join's stand-in copies a real 1-s file; the measures say how long the join and its checkpoints are.
  const fs::path real = tmp / "one.mp4";
  ASSERT_TRUE(ffmpeg::encode_single_audio(ffmpeg::sample_bytes(wave_chunk(16'000)), 16000, 1, real, kFfmpeg));
  const fs::path fake = tmp / "ffmpeg";
  write_file(fake, "#!/bin/sh\nfor a; do last=$a; done\ncp '" + real.string() + "' \"$last\"\n");
  ::chmod(fake.c_str(), 0755);
  // Against 60.0 s of checkpoints, 58.9 is 1.1 s short and is refused, while 59.95 is only 0.05 s
  // short and passes as rounding. The 59.9 below merely tells these two cases apart.
  for (double merged : {58.9, 59.95}) {
    fs::create_directories(folder / ".checkpoints");
    std::vector<std::size_t> calls;
    bool failing = false;
    SaverTools tools = fake_encoder(calls, failing);
    tools.ffmpeg = fake;
    tools.checkpoints_secs = [](const fs::path&) { return 60.0; };
    tools.output_secs = [merged](const fs::path&) { return merged; };
    auto saver = make(tools);
    ASSERT_TRUE(saver->add_chunk(wave_chunk(480'000)));
    util::testing::LogCapture logs;
    auto out = saver->finalize();
    const bool short_join = merged < 59.9;
    EXPECT_EQ(out.has_value(), !short_join) << merged;
    // Just one of the two is left in either case: the checkpoint if the join was refused, the
    // output if it was accepted. The checkpoints are the only copy until the output has passed its
    // check.
    EXPECT_EQ(fs::exists(folder / ".checkpoints" / "audio_chunk_000.mp4"), short_join) << merged;
    EXPECT_EQ(fs::exists(folder / "audio.mp4"), !short_join) << merged;
    EXPECT_FALSE(fs::exists(folder / ".checkpoints" / "audio.mp4.partial"));
    EXPECT_EQ(saver->counters()->stats().finalized, !short_join);
    if (short_join) {
      EXPECT_EQ(out.error(), "the merged audio.mp4 covers 58.9 s of the 60.0 s of its checkpoints");
      EXPECT_EQ(logs.count_containing(
                    "[SAVE] checkpoints_kept file=audio.mp4 merged_s=58.9 checkpoints_s=60.0 short_s=1.1"),
                1u);
    }
  }
}

TEST_F(SaverFixture, FilesCutByAFullDiskAreFailedSavesAndTheirRetriesWriteThemWhole) {
  // These two files act as switches: while one exists, the ffmpeg script cuts that kind of output
  // short, and removing it lets the next run through.
  const fs::path cut_encode = tmp / "cut-encode", cut_merge = tmp / "cut-merge";
  SaverTools tools;
  tools.ffmpeg = testing::cutting_ffmpeg(tmp.path());
  fs::create_directories(folder / ".checkpoints_mic");
  auto saver = IncrementalAudioSaver::new_with_paths(folder, 16000, ".checkpoints_mic", "audio_mic.mp4",
                                                     {.ffmpeg = tools.ffmpeg, .recordings_root = root});
  ASSERT_TRUE(saver) << saver.error();
  auto& mic = **saver;
  const fs::path dir = folder / ".checkpoints_mic";

  // A checkpoint cut short is a failed save: nothing under its name, the samples kept for the retry.
  write_file(cut_encode, "");
  auto failed = mic.add_chunk(wave_chunk(480'000));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("has no readable length; the audio was not saved (FFmpeg: No space left on device)"),
            std::string::npos)
      << failed.error();
  // Not even a partial file may stay behind, because the rebuild and the join go by what lies in
  // this folder.
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(mic.checkpoint_count(), 0u);
  EXPECT_EQ(mic.pending_samples(), 480'000u);
  ASSERT_TRUE(mic.backoff());
  fs::remove(cut_encode);
  ASSERT_TRUE(mic.add_chunk(wave_chunk(16'000)));  // the first retry comes after 1 s of new audio
  EXPECT_EQ(mic.checkpoint_count(), 1u);
  // The retry writes the kept 480,000 samples and the new 16,000 together, 31 s in a single file
  // under the index that failed before.
  EXPECT_NEAR(mp4_duration_secs(dir / checkpoint_file_name(0)).value_or(0), 31.0, 0.05);

  // A join cut short leaves its checkpoints and publishes nothing; the channel is not finished.
  ASSERT_TRUE(mic.add_chunk(wave_chunk(32'000)));
  // The 2 s just added are still buffered, so finalize first writes them as a second checkpoint
  // and only then does the join fail: 31 + 2 = 33 s in two files.
  write_file(cut_merge, "");
  util::testing::LogCapture logs;
  auto merged = mic.finalize();
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "the merged audio_mic.mp4 covers 0.0 s of the 33.0 s of its checkpoints (its length "
                            "cannot be read)");
  EXPECT_EQ(logs.count_containing("[SAVE] checkpoints_kept file=audio_mic.mp4 merged_s=0.0 checkpoints_s=33.0"), 1u);
  EXPECT_EQ(logs.count_containing("Successfully merged"), 0u);
  EXPECT_FALSE(fs::exists(folder / "audio_mic.mp4"));
  EXPECT_EQ(checkpoint_chunk_count(dir), 2u);
  EXPECT_FALSE(fs::exists(dir / "audio_mic.mp4.partial"));
  EXPECT_FALSE(mic.counters()->stats().finalized);
  fs::remove(cut_merge);
  // Finalize can be called again after a failure. The buffer is empty by now, so this run only
  // repeats the join from the two checkpoints on disk.
  auto retried = mic.finalize();
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_NEAR(mp4_duration_secs(folder / "audio_mic.mp4").value_or(0), 33.0, 0.2);
  EXPECT_FALSE(fs::exists(dir));

  // The final checkpoint of a stop (what a held save writes again) cut short: the stop's samples stay.
  auto last = make({.ffmpeg = tools.ffmpeg});
  // 10 s is below the threshold, so nothing is encoded until finalize, and the cut falls on that
  // last checkpoint.
  ASSERT_TRUE(last->add_chunk(wave_chunk(160'000)));
  write_file(cut_encode, "");
  auto stopped = last->finalize();
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().find("has no readable length"), std::string::npos) << stopped.error();
  EXPECT_EQ(last->pending_samples(), 160'000u);
  EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
  EXPECT_TRUE(fs::is_empty(folder / ".checkpoints"));
  fs::remove(cut_encode);
  auto saved = last->finalize();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_NEAR(mp4_duration_secs(folder / "audio.mp4").value_or(0), 10.0, 0.1);
}

// What the exit writes raw when it cannot wait for the encoder, and what the next launch's rebuild makes of it:
// the buffer stays as it was; the raw file becomes its checkpoint, is dropped beside a whole one of the same
// samples, and is kept when it cannot be read.
TEST_F(SaverFixture, BufferedAudioWrittenRawBecomesItsCheckpointAtTheRebuild) {
  auto saver = make();
  ASSERT_TRUE(saver->add_chunk(wave_chunk(16000)));
  auto written = saver->write_pending_raw();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 16000u);
  // Writing raw does not empty the buffer, so a normal save of the same samples can still follow.
  EXPECT_EQ(saver->pending_samples(), 16000u);
  const fs::path dir = folder / ".checkpoints";
  // Samples are stored as 4-byte floats behind the header, under the index the next checkpoint
  // would have had.
  EXPECT_EQ(fs::file_size(dir / "audio_chunk_000.wav"), RAW_CHECKPOINT_HEADER_BYTES + 16000 * 4);

  // A channel whose last checkpoint was written after all, and one whose raw file is not ours.
  fs::create_directories(folder / ".checkpoints_mic");
  fs::create_directories(folder / ".checkpoints_system");
  auto mic_saver = IncrementalAudioSaver::new_with_paths(folder, 16000, ".checkpoints_mic", "audio_mic.mp4",
                                                         {.ffmpeg = kFfmpeg, .recordings_root = root});
  ASSERT_TRUE(mic_saver);
  ASSERT_TRUE((*mic_saver)->add_chunk(wave_chunk(8000)));
  ASSERT_TRUE((*mic_saver)->write_pending_raw());
  // The same 8,000 samples are now on disk twice under index 000, raw and encoded; the rebuild has
  // to see that and not count them double.
  ASSERT_TRUE((*mic_saver)->checkpoint_pending());
  // This file starts like a WAV but is too short to hold a raw checkpoint's header and samples.
  write_file(folder / ".checkpoints_system" / "audio_chunk_000.wav", "RIFF junk");

  const auto counts = encode_raw_checkpoints(folder);
  // The three folders are one case each, hence a one in every count.
  EXPECT_EQ(counts, (RawCheckpointCounts{1, 1, 1}));
  // The margin of 0.13 s is about two AAC frames of 1,024 samples, 64 ms each.
  EXPECT_NEAR(mp4_duration_secs(dir / "audio_chunk_000.mp4").value_or(0.0), 1.0, 0.13);
  EXPECT_FALSE(fs::exists(dir / "audio_chunk_000.wav"));
  EXPECT_NEAR(mp4_duration_secs(folder / ".checkpoints_mic" / "audio_chunk_000.mp4").value_or(0.0), 0.5, 0.13);
  EXPECT_FALSE(fs::exists(folder / ".checkpoints_mic" / "audio_chunk_000.wav"));
  // What cannot be read is left where it is, and no checkpoint is made from it.
  EXPECT_TRUE(fs::exists(folder / ".checkpoints_system" / "audio_chunk_000.wav"));
  EXPECT_FALSE(fs::exists(folder / ".checkpoints_system" / "audio_chunk_000.mp4"));
}

TEST_F(SaverFixture, HungFfmpegIsKilledAndAbandonStopsEverything) {
  const fs::path hangs = tmp / "hangs";
  write_file(hangs, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(hangs.c_str(), 0755);
  SaverTools tools;
  tools.ffmpeg = hangs;
  tools.run_limit = std::chrono::milliseconds(200);
  auto saver = make(tools);
  auto failed = saver->add_chunk(wave_chunk(480'000));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "FFmpeg did not finish within 200 ms and was stopped");
  // The stopped run must not leave its half-written file for a later join to find.
  EXPECT_FALSE(fs::exists(folder / ".checkpoints" / "audio_chunk_000.mp4.partial"));

  // With a limit this long, only the abandon can end the call within the 10 s waited below.
  tools.run_limit = std::chrono::minutes(5);
  auto blocked = make(tools);
  auto pending = std::async(std::launch::async, [&] { return blocked->add_chunk(wave_chunk(480'000)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Called while another thread is inside add_chunk, so it must not wait for anything that call
  // holds. Should the encoder not have started after 100 ms, the outcome is the same, as an
  // abandoned saver refuses new chunks.
  blocked->abandon();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), "the save was abandoned");
  // 16 samples would only have been buffered, so the refusal does not depend on a save being due.
  EXPECT_EQ(blocked->add_chunk(wave_chunk(16)).error(), "the save was abandoned");
  EXPECT_EQ(blocked->finalize().error(), "the save was abandoned");
  EXPECT_TRUE(fs::is_empty(folder / ".checkpoints"));
}

TEST_F(SaverFixture, AsyncCallsOnTheRuntime) {
  shell::Runtime runtime(2, 2);
  auto saver = make();
  std::promise<util::Result<fs::path>> done;
  runtime.spawn_task([&]() -> shell::Task<void> {
    // The chunk fills exactly one checkpoint, which leaves finalize nothing to write, only the 30
    // s to join.
    auto added = co_await saver->add_chunk_async(runtime, wave_chunk(480'000));
    EXPECT_TRUE(added);
    auto out = co_await saver->finalize_async(runtime);
    done.set_value(std::move(out));
  });
  // Blocks until the task has delivered its result, which keeps the saver and the runtime alive
  // while the task uses them.
  auto out = done.get_future().get();
  ASSERT_TRUE(out) << out.error();
  EXPECT_NEAR(*mp4_duration_secs(*out), 30.0, 0.1);
}

// Run as a separate process by the crash test: prepares a folder, saves two checkpoints, reports, then waits.
TEST(CrashChild, Checkpoints) {
  // An ordinary run of all the tests reaches this one as well, without the variable, and must pass
  // over it.
  const char* root = std::getenv("CZ_CRASH_SAVER_ROOT");
  if (root == nullptr) GTEST_SKIP() << "only run by the crash test";
  Preparation prepared;
  PrepareRequest request{.recordings_root = root, .meeting_name = "Crash"};
  request.tools.ffmpeg = kFfmpeg;
  ASSERT_TRUE(initialize_meeting_folder(request, prepared));
  auto& saver = *prepared.mixed_saver->saver;
  while (saver.checkpoint_count() < 2) ASSERT_TRUE(saver.add_chunk(wave_chunk(16'000)));
  (void)!::write(STDOUT_FILENO, "2\n", 2);
  (void)saver.add_chunk(wave_chunk(16'000));
  // Stays alive to be killed with 1 s of audio still in the buffer. If no kill comes, it ends by
  // itself after a minute.
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(SaverCrash, KilledAfterTwoCheckpointsLeavesThemReadable) {
  util::testing::TempDir tmp("cz-saver-crash");
  // Set just before the spawn so that the child inherits it, and removed right after so that
  // nothing else in this process sees it.
  tmp.env().set("CZ_CRASH_SAVER_ROOT", (tmp / "root").string());
  // Starts the running test binary again, limited by the filter to the one child test.
  auto child = util::ChildGuard::spawn({"/proc/self/exe", "--gtest_filter=CrashChild.Checkpoints"},
                                       {.pipe_stdout = true, .inherit_stderr = false});
  tmp.env().unset("CZ_CRASH_SAVER_ROOT");
  ASSERT_TRUE(child) << child.error();
  std::string out;
  // Up to 300 polls of 100 ms, about 30 s of silence at most. The text is collected because
  // gtest's own output comes through the same pipe and the marker may arrive split over two reads.
  for (int round = 0; round < 300 && out.find("2\n") == std::string::npos; ++round) {
    pollfd p{child->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[64];
    ssize_t n = ::read(child->stdout_fd(), buffer, sizeof buffer);
    // No more output means that the child ended early; the check after the loop then fails the
    // test.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  // The kill comes before the check, so the child is stopped whether or not it reported.
  child->kill();
  ASSERT_NE(out.find("2\n"), std::string::npos);
  fs::path folder;
  // The child chose the folder's name, so it is found as the entry the child left under the root.
  for (const auto& e : fs::directory_iterator(tmp / "root")) folder = e.path();
  auto meta = util::Json::parse(util::testing::read_file(folder / "metadata.json"));
  // Nothing ran at the child's end, so the status still says "recording", the trace a crash
  // leaves.
  EXPECT_EQ(meta["status"], "recording");
  // The extra second of audio was only in memory and is lost; the two finished checkpoints must
  // each be readable on their own.
  EXPECT_EQ(checkpoint_chunk_count(folder / ".checkpoints"), 2u);
  for (int i = 0; i < 2; ++i) {
    auto secs = mp4_duration_secs(folder / ".checkpoints" / checkpoint_file_name(i));
    ASSERT_TRUE(secs) << i;
    EXPECT_NEAR(*secs, 30.0, 0.05);
  }
}

}  // namespace
}  // namespace corvane::audio::recording
