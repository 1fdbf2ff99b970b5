// A quit signal during a recording on the scripted host: the recording is stopped and its meeting saved through
// the stop road before the exit request, which the quit guard never refuses, and the exit sequence runs after.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/neighbours.h"
#include "app/run_events.h"
#include "audio/session/start/start_road.h"
#include "audio/session/stop/stop_road.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "desktop/quit_guard.h"
#include "util/json.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {
namespace fs = std::filesystem;
namespace session = audio::session;

// A job that never ends, so that a quit the user asked for would be refused.
struct BusyJobs : JobManager {
  std::size_t active_jobs() const override { return 1; }
};

TEST(QuitSignal, ASigtermDuringARecordingSavesTheMeetingThenRunsTheExitSequence) {
  struct Uninstall {
    ~Uninstall() {
      session::install_start_services({});
      session::install_stop_road({});
      desktop::quit_guard::reset_quit_signal();
      desktop::quit_guard::FORCE_QUIT_REQUESTED.store(false);
    }
  } uninstall;
  util::testing::TempDir home("cz-quit-signal", util::testing::TempDir::Home::Isolate);
  const fs::path app_data = home.path() / "app";
  const fs::path root = home.path() / "recordings";
  fs::create_directories(app_data);
  fs::create_directories(root);

  auto shell = audio::testing::session_shell(app_data, {session::start_recording_command()});
  auto host = audio::testing::desk_host();
  session::install_start_services(audio::testing::desk_start_services(host, root));
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  session::StopRoadServices stop;
  stop.recordings_root = [root](shell::Shell&) { return root; };
  stop.core_finalize = [] { return false; };
  stop.finalize = [&](shell::Shell&, const session::StopFinalization& f) { note("saved " + f.status); };
  stop.abandon_save = [](session::RecordingManager& manager) { manager.saver().abandon(); };
  session::install_stop_road(std::move(stop));

  shell->state().manage<JobManager>(std::make_shared<BusyJobs>());
  ExitOptions exit_options;
  exit_options.sleep = [](std::chrono::milliseconds) {};
  exit_options.mark_clean_exit = [&] { note("exit sequence"); };
  RunEvents events(std::make_shared<Neighbours>(), exit_options);
  shell->start([&](shell::Shell& s, shell::RunEvent& event) { events.on_run_event(s, event); });

  util::testing::LogCapture logs;
  auto started = shell->invoke("start_recording", util::OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", "Plan"}});
  ASSERT_TRUE(started) << started.error().dump();
  for (int step = 0; step < 50; ++step) {
    host->advance(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  desktop::quit_guard::QuitSignals signals;
  signals.on_signal(*shell, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!events.exit_sequence_ran() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(events.exit_sequence_ran());
  EXPECT_EQ(shell->exit_code(), 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"saved completed", "exit sequence"}));
  }
  EXPECT_EQ(logs.count_containing("ExitRequested: quit signal received, allowing exit"), 1u);
  EXPECT_TRUE(shell->events_named("quit-blocked-by-active-work").empty());
  // Not forced: the exit sequence still drained the jobs.
  EXPECT_EQ(logs.count_containing("Draining active background jobs..."), 1u);
}

}  // namespace
}  // namespace corvane::app
