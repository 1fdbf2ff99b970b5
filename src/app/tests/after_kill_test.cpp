// A recording killed mid-way and the next launches: a child runs the meeting-folder writers (folder, metadata,
// transcripts, checkpoints) and the raw-track writers and inserts the meeting's 'recording' row the way a start
// does, then is SIGKILLed. A headless launch in the same home must finalise the row from the folder and rebuild
// the audio from what the kill left; a second launch must change nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "notifications/manager.h"
#include "app/run_events.h"
#include "app/setup_sequence.h"
#include "app/tests/lifecycle_test_support.h"
#include "audio/recording/checkpoint_tools.h"
#include "audio/recording/incremental_saver.h"
#include "audio/recording/recording_saver.h"
#include "audio/recording/truth_files.h"
#include "audio/session/recording_neighbours.h"
#include "audio/testing/crash_child.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/database_manager.h"
#include "database/meetings_repository.h"
#include "finalize/folder_reading.h"
#include "shell/headless/headless_shell.h"
#include "shell/state.h"
#include "util/json.h"
#include "util/process.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kMeetingId = "meeting-killed-1";
constexpr std::string_view kMeetingName = "Kill review";
constexpr std::size_t kSegmentEvery = 48'000;  // one transcript segment per 3 s of audio

using lifecycle_testing::open_app_database;

audio::recording::TranscriptSegment segment(std::uint64_t seq) {
  audio::recording::TranscriptSegment s;
  s.id = "seg_" + std::to_string(seq);
  s.text = "line " + std::to_string(seq) + " of the review";
  s.audio_start_time = 3.0 * static_cast<double>(seq - 1);
  s.audio_end_time = s.audio_start_time + 2.5;
  s.duration = 2.5;
  s.wall_clock_rfc3339 = "2025-03-04T09:07:00+00:00";
  s.sequence_id = seq;
  s.speaker = "mic";
  return s;
}

// Run by the test below in a child process: records CZ_AFTER_KILL_SAMPLES samples of tone at 20 times real
// time, waits for the checkpoints that many samples make, reports the count and waits to be killed.
TEST(CrashChild, RecordingKilledMidway) {
  const char* samples_env = std::getenv("CZ_AFTER_KILL_SAMPLES");
  const char* app_data_env = std::getenv("CZ_AFTER_KILL_APP_DATA");
  if (samples_env == nullptr || app_data_env == nullptr) GTEST_SKIP() << "only run by the after-kill test";
  const std::size_t total = std::stoull(samples_env);
  const fs::path app_data = app_data_env;
  const fs::path root = config::get_default_recordings_folder();
  fs::create_directories(app_data);
  fs::create_directories(root);

  audio::recording::RecordingSaver saver;
  saver.set_meeting_name(std::string(kMeetingName));
  saver.set_recordings_root(root);
  saver.set_meeting_id(std::string(kMeetingId));
  saver.set_truth_writer_on(true);
  auto mixed = saver.start_accumulation(true);
  ASSERT_TRUE(saver.meeting_folder());
  const fs::path folder = *saver.meeting_folder();
  {
    // The start's row: a placeholder title, the folder relative to the root.
    auto db = open_app_database(app_data);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(database::MeetingsRepository::insert_recording_row(db->pool(), std::string(kMeetingId), "",
                                                                   folder.filename().string()));
    db->pool().close();
  }
  audio::testing::BothTracks feed;
  ASSERT_TRUE(feed.attach(folder));
  const auto sink = saver.transcript_sink();
  std::uint64_t seq = 0;
  for (std::size_t at = 0; at < total; at += 1'600) {
    audio::session::AudioChunk chunk;
    chunk.data.resize(std::min<std::size_t>(1'600, total - at));
    for (std::size_t i = 0; i < chunk.data.size(); ++i)
      chunk.data[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(at + i) / 16000.0));
    chunk.timestamp = static_cast<double>(at) / 16000.0;
    feed.push(chunk.data);
    ASSERT_TRUE(mixed.send(std::move(chunk)));
    if (at % kSegmentEvery == 0) sink.upsert(segment(++seq));
    std::this_thread::sleep_for(5ms);
  }
  const std::uint32_t checkpoints = static_cast<std::uint32_t>(total / (audio::recording::CHECKPOINT_SECONDS * 16'000));
  if (checkpoints > 0) {
    const fs::path last = folder / ".checkpoints" / audio::recording::checkpoint_file_name(checkpoints - 1);
    for (int i = 0; i < 600 && !fs::exists(last); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(last));
  }
  std::this_thread::sleep_for(1s);  // the raw-track writers idle
  audio::testing::report(std::to_string(total) + "\n");
  std::this_thread::sleep_for(60s);
}

class AfterKillTest : public ::testing::Test {
 protected:
  std::unique_ptr<shell::HeadlessShell> launch(Neighbours& neighbours, RunEvents& events) {
    return lifecycle_testing::headless_launch(folders_.app_data(), neighbours, events);
  }

  // Waits (bounded) until the launch's audio rebuild has reported `n` times in this test.
  bool rebuild_reported(std::size_t n) {
    for (int i = 0; i < 1200 && log_.count("[RECOVER_AUDIO] launch RebuildReport") < n; ++i)
      std::this_thread::sleep_for(50ms);
    return log_.count("[RECOVER_AUDIO] launch RebuildReport") >= n;
  }

  // Each launch starts as a new process would, whatever ran in this one before; what it installed goes with it.
  void SetUp() override { reset_setup_bindings(); }
  void TearDown() override { reset_setup_bindings(); }

  lifecycle_testing::TempUserFolders folders_{"afterkill"};
  lifecycle_testing::LogCapture log_;
};

TEST_F(AfterKillTest, TheNextLaunchFinalisesTheRowAndRebuildsTheAudioOnce) {
  struct Case {
    const char* what;
    std::size_t samples;
    std::uint32_t checkpoints;
  };
  // 65 s: two checkpoints and 5 s after them only in the raw tracks; 12 s: killed before any checkpoint.
  const Case cases[] = {{"after two checkpoints", 65 * 16'000, 2}, {"before any checkpoint", 12 * 16'000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folders_.app_data());
    fs::remove_all(config::get_default_recordings_folder());
    ::setenv("CZ_AFTER_KILL_SAMPLES", std::to_string(c.samples).c_str(), 1);
    ::setenv("CZ_AFTER_KILL_APP_DATA", folders_.app_data().c_str(), 1);
    auto child = util::ChildGuard::spawn({"/proc/self/exe", "--gtest_filter=CrashChild.RecordingKilledMidway"},
                                         {.pipe_stdout = true, .inherit_stderr = false});
    ::unsetenv("CZ_AFTER_KILL_SAMPLES");
    ::unsetenv("CZ_AFTER_KILL_APP_DATA");
    ASSERT_TRUE(child) << child.error();
    const std::string out = audio::testing::read_reports(*child, std::chrono::steady_clock::now() + 90s,
                                                         audio::testing::has_report);
    child->kill();
    ASSERT_EQ(audio::testing::last_report(out), c.samples) << out;
    const double captured = static_cast<double>(c.samples) / 16000.0;
    const std::size_t segments = (c.samples + kSegmentEvery - 1) / kSegmentEvery;

    // What the kill left.
    fs::path folder;
    for (const auto& e : fs::directory_iterator(config::get_default_recordings_folder())) folder = e.path();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(util::Json::parse(std::ifstream(folder / "metadata.json"))["status"], "recording");
    const auto transcripts = util::Json::parse(std::ifstream(folder / "transcripts.json"));
    ASSERT_EQ(transcripts["segments"].size(), segments);
    for (const auto& s : transcripts["segments"]) EXPECT_TRUE(s["sequence_id"].is_number());
    EXPECT_EQ(audio::recording::checkpoint_chunk_count(folder / ".checkpoints"), c.checkpoints);
    const auto checkpoint_secs = audio::recording::checkpoint_dir_secs(folder / ".checkpoints");
    for (const char* track : {"audio_truth_mic.wav", "audio_truth_system.wav"}) {
      std::ifstream wav(folder / track, std::ios::binary);
      char riff[8] = {};
      wav.read(riff, 8);
      EXPECT_EQ(std::string(riff + 4, 4), "\xFF\xFF\xFF\xFF") << track << ": left unfinished";
    }
    EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
    {
      auto db = open_app_database(folders_.app_data());
      ASSERT_TRUE(db) << db.error();
      auto row = database::MeetingsRepository::get_meeting(db->pool(), std::string(kMeetingId));
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->status, "recording");
      EXPECT_TRUE((*row)->transcripts.empty());
      db->pool().close();
    }

    const std::size_t reports_before = log_.count("[RECOVER_AUDIO] launch RebuildReport");
    // A recording an earlier test of this process stopped holds the machine until its settling period ends; the
    // launch's rebuild would pass the meeting over until then.
    ASSERT_TRUE(lifecycle_testing::eventually([] { return !finalize::rebuild_must_wait(); }));
    {
      Neighbours neighbours;
      RunEvents events(nullptr);
      auto shell = launch(neighbours, events);
      ASSERT_TRUE(shell);
      ASSERT_TRUE(rebuild_reported(reports_before + 1));
      auto app = shell->state().try_get<database::AppState>();
      ASSERT_TRUE(app);
      auto details = database::MeetingsRepository::get_meeting(app->database_manager.pool(), std::string(kMeetingId));
      ASSERT_TRUE(details && *details);
      EXPECT_EQ((*details)->status, "interrupted");
      EXPECT_EQ((*details)->title, kMeetingName);
      EXPECT_EQ((*details)->transcripts.size(), segments);
    }
    const auto audio_secs = audio::recording::mp4_duration_secs(folder / "audio.mp4");
    ASSERT_TRUE(audio_secs);
    EXPECT_GE(*audio_secs, captured - 1.0);
    EXPECT_LE(*audio_secs, captured + 0.5);
    for (const char* track : {"audio_truth_mic.wav", "audio_truth_system.wav"}) EXPECT_TRUE(fs::exists(folder / track));
    // The checkpoints go only when the rebuilt audio covers them within a second.
    const bool covered = checkpoint_secs && *audio_secs + 1.0 >= *checkpoint_secs;
    EXPECT_EQ(fs::exists(folder / ".checkpoints"), c.checkpoints > 0 && !covered);

    // A second launch finds the audio present and adds no row.
    {
      Neighbours neighbours;
      RunEvents events(nullptr);
      auto shell = launch(neighbours, events);
      ASSERT_TRUE(shell);
      ASSERT_TRUE(rebuild_reported(reports_before + 2));
      EXPECT_TRUE(log_.has("[RECOVER_AUDIO] meeting=" + std::string(kMeetingId) + " status=present"));
      auto app = shell->state().try_get<database::AppState>();
      ASSERT_TRUE(app);
      auto details = database::MeetingsRepository::get_meeting(app->database_manager.pool(), std::string(kMeetingId));
      ASSERT_TRUE(details && *details);
      EXPECT_EQ((*details)->transcripts.size(), segments);
      EXPECT_EQ((*details)->status, "interrupted");
    }
  }
}

}  // namespace
}  // namespace corvane::app
