#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "audio/recording/audio_recovery.h"
#include "audio/recording/checkpoint_tools.h"
#include "audio/recording/incremental_saver.h"
#include "audio/recording/recording_saver.h"
#include "audio/recording/truth_feed.h"
#include "audio/recording/truth_files.h"
#include "audio/recording/truth_render.h"
#include "audio/testing/crash_child.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::recording {
namespace {
namespace fs = std::filesystem;
using audio::testing::BothTracks;
using audio::testing::has_report;
using audio::testing::read_reports;
using audio::testing::report;
using namespace std::chrono_literals;

// Sample i of the ramp, exactly representable after the 16-bit conversion.
float ramp(std::uint64_t i) { return static_cast<float>(static_cast<int>(i % 20000) - 10000) / 32767.0f; }

std::vector<float> ramp_block(std::uint64_t from, std::size_t n) {
  std::vector<float> block(n);
  for (std::size_t i = 0; i < n; ++i) block[i] = ramp(from + i);
  return block;
}

util::Result<util::ChildGuard> spawn_child(util::testing::TempDir& tmp, std::string_view test) {
  tmp.env().set("CZ_CRASH_TRUTH_DIR", tmp.path().string());
  auto child = util::ChildGuard::spawn({"/proc/self/exe", "--gtest_filter=CrashChild." + std::string(test)},
                                       {.pipe_stdout = true, .inherit_stderr = false});
  tmp.env().unset("CZ_CRASH_TRUTH_DIR");
  return child;
}

// A WAV left by a kill: never closed, the ramp from its start, between `max_short` and 512 samples off `reported`;
// its journal parses (a torn tail allowed).
void expect_killed_ramp_track(const fs::path& wav_path, std::uint64_t reported, std::uint64_t max_short) {
  SCOPED_TRACE(wav_path.filename().string());
  auto wav = util::testing::read_file(wav_path);
  ASSERT_GE(wav.size(), WAV_HEADER_BYTES);
  std::uint32_t riff;
  std::memcpy(&riff, &wav[4], 4);
  EXPECT_EQ(riff, 0xFFFFFFFFu);  // never closed
  const std::uint64_t samples = (wav.size() - WAV_HEADER_BYTES) / 2;
  EXPECT_LE(samples, reported + 512);
  EXPECT_GE(samples + max_short, reported);
  for (std::uint64_t i = 0; i < samples; ++i) {
    std::int16_t v;
    std::memcpy(&v, &wav[WAV_HEADER_BYTES + 2 * i], 2);
    ASSERT_EQ(v, to_pcm16(ramp(i))) << i;
  }
  auto journal = util::testing::read_file(fs::path(wav_path).replace_extension(".anchors"));
  auto parsed = parse_journal(std::span(reinterpret_cast<const std::uint8_t*>(journal.data()), journal.size()));
  ASSERT_TRUE(parsed) << parsed.error();
}

// Run as a separate process by the crash test: pushes the ramp at real-time pace and reports each push.
TEST(CrashChild, TruthRamp) {
  const char* dir = std::getenv("CZ_CRASH_TRUTH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "only run by the crash test";
  TruthFeed feed;
  const auto token = feed.claim(capture::Track::Mic);
  ASSERT_TRUE(feed.attach(dir));
  feed.push(capture::Track::Mic, token, capture::AnchorEvent::sync(1'000'000'000, 0, 0), 0);
  std::uint64_t pushed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 2000; ++round) {
    feed.push(capture::Track::Mic, token, ramp_block(pushed, 512), 512);
    pushed += 512;
    report(std::to_string(pushed) + "\n");
    std::this_thread::sleep_until(start + std::chrono::microseconds(pushed * 1'000'000 / 16'000));
  }
  std::this_thread::sleep_for(60s);
}

// Run by the idle-writer crash test: pushes CZ_CRASH_SAMPLES ramp samples on both tracks, lets the writers go
// idle, reports the count once, then waits to be killed.
TEST(CrashChild, TruthIdle) {
  const char* dir = std::getenv("CZ_CRASH_TRUTH_DIR");
  const char* count = std::getenv("CZ_CRASH_SAMPLES");
  if (dir == nullptr || count == nullptr) GTEST_SKIP() << "only run by the crash test";
  const std::uint64_t total = std::stoull(count);
  BothTracks feed;
  ASSERT_TRUE(feed.attach(dir));
  for (std::uint64_t at = 0; at < total; at += 512) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(512, total - at));
    feed.push(ramp_block(at, n));
    if (at % 16'000 < 512) std::this_thread::sleep_for(2ms);  // a little slower than the writers
  }
  std::this_thread::sleep_for(1500ms);  // past a periodic sync, writers waiting for more
  report(std::to_string(total) + "\n");
  std::this_thread::sleep_for(60s);
}

TEST(TruthCrash, AKilledWriterLeavesTheRampsStartAndAReadableJournal) {
  std::mt19937 random(std::random_device{}());
  for (int kill_round = 0; kill_round < 2; ++kill_round) {
    util::testing::TempDir tmp("cz-truth-crash");
    auto child = spawn_child(tmp, "TruthRamp");
    ASSERT_TRUE(child) << child.error();
    // The kill comes a random time after the child's first push: a loaded machine may take seconds to start it.
    std::string out = read_reports(*child, std::chrono::steady_clock::now() + 60s, has_report);
    ASSERT_TRUE(has_report(out)) << "the child never pushed";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600 + random() % 900);
    out += read_reports(*child, until, [](const std::string&) { return false; });
    child->kill();
    const auto reported = audio::testing::last_report(out);
    ASSERT_TRUE(reported);
    expect_killed_ramp_track(tmp / "audio_truth_mic.wav", *reported, 16'000);
    auto inputs = truth_inputs(tmp.path());
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_TRUE(inputs[0].anchored);
    auto rendered = render_truth_audio(tmp.path());
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_EQ(rendered->status, "success") << rendered->message;
  }
}

// Writers that hold less than a batch when the kill comes lose only that: at most 3,999 samples per track (a
// recording killed before its first batch leaves no track files at all).
TEST(TruthCrash, KilledWithTheWritersIdleEachTrackIsUnderABatchShort) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 2; ++round) {
    const std::uint64_t total = 40'000 + random() % 8'000;
    SCOPED_TRACE(total);
    util::testing::TempDir tmp("cz-truth-idle");
    tmp.env().set("CZ_CRASH_SAMPLES", std::to_string(total));
    auto child = spawn_child(tmp, "TruthIdle");
    tmp.env().unset("CZ_CRASH_SAMPLES");
    ASSERT_TRUE(child) << child.error();
    const std::string out = read_reports(*child, std::chrono::steady_clock::now() + 20s,
                                         has_report);
    child->kill();
    ASSERT_EQ(audio::testing::last_report(out), total);
    for (const char* name : {"audio_truth_mic.wav", "audio_truth_system.wav"})
      expect_killed_ramp_track(tmp / name, total, 3'999);
  }
}

// Run by the saver crash test: a recording saver and the raw tracks both take 65 s of tone (faster than real
// time); once the saver's two checkpoints are on disk and the writers are idle, it reports and waits to be killed.
TEST(CrashChild, SaverAndTruth) {
  const char* dir = std::getenv("CZ_CRASH_TRUTH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "only run by the crash test";
  RecordingSaver saver;
  saver.set_meeting_name("Crash");
  saver.set_recordings_root(dir);
  saver.set_truth_writer_on(true);
  auto mixed = saver.start_accumulation(true);
  ASSERT_TRUE(saver.meeting_folder());
  const fs::path folder = *saver.meeting_folder();
  BothTracks feed;
  ASSERT_TRUE(feed.attach(folder));
  constexpr std::size_t kTotal = 65 * 16'000;
  for (std::size_t at = 0; at < kTotal; at += 1'600) {
    session::AudioChunk chunk;
    chunk.data.resize(1'600);
    for (std::size_t i = 0; i < chunk.data.size(); ++i)
      chunk.data[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(at + i) / 16000.0));
    chunk.timestamp = static_cast<double>(at) / 16000.0;
    feed.push(chunk.data);
    ASSERT_TRUE(mixed.send(std::move(chunk)));
    std::this_thread::sleep_for(5ms);  // 20 times real time
  }
  const fs::path second = folder / ".checkpoints" / checkpoint_file_name(1);
  for (int i = 0; i < 600 && !fs::exists(second); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(second));
  std::this_thread::sleep_for(1s);
  report(std::to_string(kTotal) + "\n");
  std::this_thread::sleep_for(60s);
}

// Killed 65 s in: the checkpoints give 60 s, the raw tracks all 65 s, so the sweep must keep the sources and the
// render from the tracks is the longer audio.
TEST(TruthCrash, KilledSaverLeavesTwoCheckpointsAndLongerRawTracks) {
  util::testing::TempDir tmp("cz-saver-truth-crash");
  auto child = spawn_child(tmp, "SaverAndTruth");
  ASSERT_TRUE(child) << child.error();
  const std::string out = read_reports(*child, std::chrono::steady_clock::now() + 60s,
                                       has_report);
  child->kill();
  ASSERT_EQ(audio::testing::last_report(out), 65u * 16'000);
  fs::path folder;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.is_directory()) folder = e.path();
  ASSERT_FALSE(folder.empty());

  auto recovered = recover_audio_from_checkpoints(folder);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(recovered->status, "success") << recovered->message;
  EXPECT_EQ(recovered->chunk_count, 2u);
  EXPECT_DOUBLE_EQ(recovered->estimated_duration_seconds, 60.0);

  auto swept = sweep_sources(folder);
  ASSERT_TRUE(std::holds_alternative<KeptSources>(swept));
  EXPECT_TRUE(std::get<KeptSources>(swept).short_case) << std::get<KeptSources>(swept).message;
  EXPECT_EQ(checkpoint_chunk_count(folder / ".checkpoints"), 2u);

  auto rendered = render_truth_audio(folder);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(rendered->status, "success") << rendered->message;
  auto secs = mp4_duration_secs(folder / "audio.mp4");
  ASSERT_TRUE(secs);
  EXPECT_NEAR(*secs, 65.0, 0.5);
}

}  // namespace
}  // namespace corvane::audio::recording
