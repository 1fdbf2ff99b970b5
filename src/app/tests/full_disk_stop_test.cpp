// A recording whose disk fills half-way, through the application's own stop (its database step and transcript
// write), with the database on a disk that has room: a child process records onto a small tmpfs of its own, fills
// it at a given second, stops on the full disk and then frees it, either while the program still runs or after
// a quit and at the next launch's rebuild. It reports what the database, the folder and the notices held.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/session_wiring.h"
#include "app/tests/lifecycle_test_support.h"
#include "audio/recording/checkpoint_tools.h"
#include "audio/session/facade.h"
#include "audio/session/start/start_road.h"
#include "audio/session/stop/held_finish.h"
#include "audio/session/stop/stop_facade.h"
#include "audio/session/stop/stop_road.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "audio/tests/small_disk.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/meetings_repository.h"
#include "finalize/rebuild.h"
#include "util/json.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
namespace session = audio::session;
using util::OrderedJson;

constexpr const char* kPlan = "CZ_FULL_DISK_PLAN";

// Fills the volume of `root` with one file; its path.
fs::path fill(const fs::path& root) {
  const fs::path filler = root / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return filler;
  std::vector<char> block(64 * 1024, 'x');
  for (std::size_t size = block.size(); size >= 512;) {
    if (::write(fd, block.data(), size) < 0) size /= 2;
  }
  ::close(fd);
  return filler;
}

// The one meeting folder under `root`.
fs::path meeting_folder(const fs::path& root) {
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.is_directory()) return e.path();
  }
  return {};
}

// The segments of the folder's transcripts.json, -1 when it cannot be read.
int file_segments(const fs::path& folder) {
  std::ifstream in(folder / "transcripts.json");
  auto parsed = util::Json::parse(in, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("segments")) return -1;
  return static_cast<int>(parsed["segments"].size());
}

struct Row {
  int transcripts = -1;
  std::string status;
};
Row row_of(const database::Pool& pool, const std::string& id) {
  auto details = database::MeetingsRepository::get_meeting(pool, id);
  if (!details || !*details) return {};
  return {static_cast<int>((*details)->transcripts.size()), (*details)->status.value_or("")};
}

// Run by the tests below in their namespace. CZ_FULL_DISK_PLAN is "<second the disk fills> <seconds recorded>
// <milliseconds from the stop until the disk is freed, or with mode 2 the second of the recording it is freed at>
// <mode: 0 frees it while the program runs, 1 after a quit and a relaunch, 2 before the stop>".
TEST(FullDiskStopChild, RecordsStopsAndFrees) {
  const char* root_env = std::getenv(audio::testing::kFullDiskRoot);
  const char* plan_env = std::getenv(kPlan);
  if (root_env == nullptr || plan_env == nullptr) GTEST_SKIP() << "only run by the full-disk stop tests";
  const fs::path root = root_env;
  int fill_at = 0, total = 0, free_after_ms = 0, relaunch = 0;
  std::istringstream(plan_env) >> fill_at >> total >> free_after_ms >> relaunch;

  util::testing::TempDir home("cz-full-disk-stop", util::testing::TempDir::Home::Isolate);
  const fs::path app_data = home.path() / "app";
  fs::create_directories(app_data);
  { std::ofstream(app_data / "corvane_meetings.sqlite"); }
  auto shell = audio::testing::session_shell(app_data, {session::start_recording_command(),
                                                        session::stop_recording_command()});
  ASSERT_TRUE(database::initialize_database_on_startup(*shell));
  ASSERT_TRUE(config::set_recordings_root(shell->stores(), root));
  install_session_owner();
  std::thread worker;
  auto host = audio::testing::desk_host();
  session::install_start_services(audio::testing::faked_worker_start_services(session::owner(), host, root, worker));
  const auto& pool = shell->state().try_get<database::AppState>()->database_manager.pool();

  auto started = shell->invoke("start_recording", OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", "Plan"}});
  ASSERT_TRUE(started) << started.error().dump();
  const std::string id = session::owner().cells().active_meeting_id().value_or("");
  // The host's clock runs ten times faster than real time.
  auto play = [&](int seconds) {
    for (int step = 0; step < seconds * 50; ++step) {
      host->advance(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  play(fill_at);
  const fs::path filler = fill(root);
  if (relaunch == 2) {
    play(free_after_ms / 1000 - fill_at);
    fs::remove(filler);
    play(total - free_after_ms / 1000);
  } else {
    play(total - fill_at);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto stopped = shell->invoke("stop_recording", OrderedJson{{"args", OrderedJson::object()}});
  ASSERT_TRUE(stopped) << stopped.error().dump();
  if (worker.joinable()) worker.join();
  const fs::path folder = meeting_folder(root);

  OrderedJson report;
  report["emitted"] = shell->events_named("transcript-update").size();
  report["notices"] = OrderedJson::array();
  for (const auto& e : shell->events_named("recording-notice")) report["notices"].push_back(e.payload);
  for (const auto& e : shell->events_named("recording-transcript-incomplete")) {
    report["incomplete"] = e.payload["incompleteChunks"];
  }
  const Row at_stop = row_of(pool, id);
  report["stop"] = {{"rows", at_stop.transcripts},
                    {"status", at_stop.status},
                    {"file", file_segments(folder)},
                    {"audio_s", audio::recording::mp4_duration_secs(folder / "audio.mp4").value_or(0.0)}};

  if (relaunch == 1) {
    // A quit (the exit sequence ends the held retries), then the next launch's rebuild with the disk still full,
    // and again once it has room.
    session::end_held_finishes();
    shell.reset();
    auto db = lifecycle_testing::open_app_database(app_data);
    ASSERT_TRUE(db) << db.error();
    finalize::RebuildOptions options;
    options.must_wait = [] { return false; };
    options.live = [](const std::string&) { return false; };
    (void)finalize::rebuild_interrupted_audio(db->pool(), root, options);
    const Row full = row_of(db->pool(), id);
    report["relaunch_full"] = {{"rows", full.transcripts}, {"file", file_segments(folder)}};
    fs::remove(filler);
    (void)finalize::rebuild_interrupted_audio(db->pool(), root, options);
    const Row freed = row_of(db->pool(), id);
    report["relaunch_freed"] = {{"rows", freed.transcripts}, {"status", freed.status}, {"file", file_segments(folder)}};
    db->pool().close();
  } else if (relaunch == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(free_after_ms));
    fs::remove(filler);
    const auto freed_at = std::chrono::steady_clock::now();
    Row now;
    while (std::chrono::steady_clock::now() - freed_at < std::chrono::seconds(60)) {
      now = row_of(pool, id);
      if (now.status == "completed" && fs::exists(folder / "audio.mp4")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    report["freed"] = {
        {"rows", now.transcripts},
        {"status", now.status},
        {"file", file_segments(folder)},
        {"audio_s", audio::recording::mp4_duration_secs(folder / "audio.mp4").value_or(0.0)},
        {"after_ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - freed_at)
                         .count()},
        {"metadata", util::Json::parse(std::ifstream(folder / "metadata.json"), nullptr, false).value("status", "")}};
  }
  std::cout << "REPORT " << util::to_compact(report) << std::endl;
  session::install_start_services({});
  session::install_stop_road({});
}

util::Json run_plan(const std::string& plan, std::string& skipped, std::optional<util::Json>& ran) {
  ::setenv(kPlan, plan.c_str(), 1);
  ran = audio::testing::run_on_small_disk("FullDiskStopChild.RecordsStopsAndFrees", "16m", skipped);
  ::unsetenv(kPlan);
  return ran ? *ran : util::Json();
}

// The stop's notice says no audio reached the folder, and nothing the person saw is lost.
void expect_the_stop_kept_every_segment(const util::Json& report) {
  ASSERT_TRUE(report.is_object());
  ASSERT_GE(report["emitted"].get<int>(), 2);
  const int emitted = report["emitted"];
  EXPECT_LT(report["stop"]["file"].get<int>(), emitted) << "the disk did not fill before the last segment";
  EXPECT_EQ(report["stop"]["rows"], emitted);
  EXPECT_EQ(report["stop"]["status"], "interrupted");
  EXPECT_EQ(report["incomplete"], 0);
  ASSERT_FALSE(report["notices"].empty());
  EXPECT_EQ(report["notices"].back()["code"], "audio_not_saved");
  EXPECT_EQ(report["notices"].back()["reason"], "Could not write to the recordings folder, so no audio was saved.");
}

// Space comes back while the program runs: the meeting is finished without a relaunch, its audio whole (nothing was
// checkpointed before the disk filled, so all of it was held) and its transcript file as long as its rows.
TEST(FullDiskStop, TheHeldAudioAndTranscriptAreWrittenOnceTheDiskHasRoom) {
  std::string skipped;
  std::optional<util::Json> ran;
  const util::Json report = run_plan("12 40 2000 0", skipped, ran);
  if (!ran) GTEST_SKIP() << skipped;
  SCOPED_TRACE(report.dump(2));
  expect_the_stop_kept_every_segment(report);
  const int emitted = report["emitted"];
  EXPECT_EQ(report["freed"]["status"], "completed");
  EXPECT_EQ(report["freed"]["metadata"], "completed");
  EXPECT_EQ(report["freed"]["rows"], emitted);
  EXPECT_EQ(report["freed"]["file"], emitted);
  // The scripted host's mix runs longer than its tracks; whatever it gave the saver is there.
  EXPECT_GE(report["freed"]["audio_s"].get<double>(), 39.0);
}

// After a quit on the full disk, the next launch keeps every row while the disk is still full and writes the
// transcript file from them once it has room.
TEST(FullDiskStop, TheNextLaunchKeepsTheRowsAndWritesTheTranscriptOnceTheDiskHasRoom) {
  std::string skipped;
  std::optional<util::Json> ran;
  const util::Json report = run_plan("12 40 0 1", skipped, ran);
  if (!ran) GTEST_SKIP() << skipped;
  SCOPED_TRACE(report.dump(2));
  expect_the_stop_kept_every_segment(report);
  const int emitted = report["emitted"];
  EXPECT_EQ(report["relaunch_full"]["rows"], emitted);
  EXPECT_EQ(report["relaunch_freed"]["rows"], emitted);
  EXPECT_EQ(report["relaunch_freed"]["file"], emitted);
}

// Space comes back during the recording: the saver's back-off writes what it held, and the stop saves it whole.
TEST(FullDiskStop, SpaceBackBeforeTheStopLeavesTheAudioWhole) {
  std::string skipped;
  std::optional<util::Json> ran;
  const util::Json report = run_plan("12 40 30000 2", skipped, ran);
  if (!ran) GTEST_SKIP() << skipped;
  SCOPED_TRACE(report.dump(2));
  ASSERT_TRUE(report.is_object());
  const int emitted = report["emitted"];
  EXPECT_EQ(report["stop"]["status"], "completed");
  EXPECT_EQ(report["stop"]["rows"], emitted);
  EXPECT_EQ(report["stop"]["file"], emitted);
  EXPECT_GE(report["stop"]["audio_s"].get<double>(), 39.0);
  for (const auto& n : report["notices"]) EXPECT_NE(n["code"], "audio_not_saved");
}

}  // namespace
}  // namespace corvane::app
