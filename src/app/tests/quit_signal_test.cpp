// A quit during a recording on the scripted host, by a quit signal or by "Quit anyway": the recording is stopped
// and its meeting saved through the stop road before the exit request, which the quit guard lets through, and the
// exit sequence runs after; an exit reached with capture still live stops that capture itself.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/neighbours.h"
#include "app/run_events.h"
#include "audio/session/start/start_road.h"
#include "audio/session/stop/stop_road.h"
#include "audio/session/transcription_task.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "desktop/quit_guard.h"
#include "util/exit_cancel.h"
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

// A recording on the scripted desk host, with jobs that would refuse a quit the user asked for, and the exit
// sequence wired as the program wires it. `order` tells what was saved and when the exit sequence ran.
class QuitDuringRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_data_);
    fs::create_directories(root_);
    shell_ = audio::testing::session_shell(
        app_data_, {session::start_recording_command(), desktop::quit_guard::force_quit_command()});
    session::StopRoadServices stop;
    stop.recordings_root = [root = root_](shell::Shell&) { return root; };
    stop.core_finalize = [] { return false; };
    stop.finalize = [this](shell::Shell&, const session::StopFinalization& f) { note("saved " + f.status); };
    stop.abandon_save = [](session::RecordingManager& manager) { manager.saver().abandon(); };
    session::install_stop_road(std::move(stop));

    shell_->state().manage<JobManager>(std::make_shared<BusyJobs>());
    ExitOptions exit_options;
    exit_options.sleep = [](std::chrono::milliseconds) {};
    events_ = std::make_unique<RunEvents>(std::make_shared<Neighbours>(), exit_options);
    shell_->start([this](shell::Shell& s, shell::RunEvent& event) {
      events_->on_run_event(s, event);
      if (event.kind == shell::RunEventKind::Exit) note("exit sequence");
    });
  }

  void TearDown() override {
    session::install_start_services({});
    session::install_stop_road({});
    desktop::quit_guard::reset_quit_signal();
    desktop::quit_guard::FORCE_QUIT_REQUESTED.store(false);
    util::reset_exit_cancel();
  }

  void record(session::StartServices services) {
    session::install_start_services(std::move(services));
    auto started =
        shell_->invoke("start_recording", util::OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", "Plan"}});
    ASSERT_TRUE(started) << started.error().dump();
    for (int step = 0; step < 50; ++step) {
      host_->advance(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void wait_for_exit_sequence() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!events_->exit_sequence_ran() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(events_->exit_sequence_ran());
    EXPECT_EQ(shell_->exit_code(), 0);
  }

  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

  void note(std::string what) {
    std::lock_guard lock(mutex_);
    order_.push_back(std::move(what));
  }

  util::testing::TempDir home_{"cz-quit-signal", util::testing::TempDir::Home::Isolate};
  fs::path app_data_ = home_.path() / "app";
  fs::path root_ = home_.path() / "recordings";
  decltype(audio::testing::desk_host()) host_ = audio::testing::desk_host();
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::unique_ptr<RunEvents> events_;
  std::mutex mutex_;
  std::vector<std::string> order_;
};

TEST_F(QuitDuringRecording, ASigtermSavesTheMeetingThenRunsTheExitSequence) {
  record(audio::testing::desk_start_services(host_, root_));
  util::testing::LogCapture logs;
  desktop::quit_guard::QuitSignals signals;
  signals.on_signal(*shell_, SIGTERM);
  wait_for_exit_sequence();
  EXPECT_EQ(order(), (std::vector<std::string>{"saved completed", "exit sequence"}));
  EXPECT_EQ(logs.count_containing("ExitRequested: quit signal received, allowing exit"), 1u);
  EXPECT_TRUE(shell_->events_named("quit-blocked-by-active-work").empty());
  // Not forced: the exit sequence still drained the jobs.
  EXPECT_EQ(logs.count_containing("Draining active background jobs..."), 1u);
}

// "Quit anyway" during a recording whose live transcription never finishes: the recording is still stopped and its
// meeting saved before the exit sequence runs, without the wait for transcription.
TEST_F(QuitDuringRecording, AForceQuitSavesTheMeetingWithoutWaitingForTranscription) {
  auto services = audio::testing::desk_start_services(host_, root_);
  auto chunks = std::make_shared<std::optional<session::AudioChunkReceiver>>();
  services.start_worker = [chunks](shell::Shell&, session::AudioChunkReceiver receiver) {
    *chunks = std::move(receiver);
    session::owner().install_transcription_task(std::make_shared<session::TranscriptionTask>());
  };
  record(std::move(services));
  util::testing::LogCapture logs;
  auto quit = shell_->invoke("force_quit_app");
  ASSERT_TRUE(quit) << quit.error().dump();
  wait_for_exit_sequence();
  EXPECT_EQ(order(), (std::vector<std::string>{"saved completed", "exit sequence"}));
  EXPECT_EQ(logs.count_containing("[TX_DRAIN] end=ended_by_user"), 1u);
  EXPECT_EQ(logs.count_containing("ExitRequested: FORCE_QUIT flag set, allowing exit"), 1u);
  EXPECT_EQ(logs.count_containing("Draining active background jobs..."), 1u);
  EXPECT_EQ(logs.count_containing("JobManager shutdown: skipping drain"), 1u);
}

// An exit reached with capture still live (a second quit signal that did not wait for the first one's stop): the
// exit sequence stops the capture before anything else, and leaves the meeting for the next launch's repair.
TEST_F(QuitDuringRecording, TheExitStopsACaptureStillLive) {
  record(audio::testing::desk_start_services(host_, root_));
  auto microphone = host_->stream("mic");
  ASSERT_TRUE(microphone);
  ASSERT_TRUE(microphone->playing());
  util::testing::LogCapture logs;
  shell_->exit(0);
  ASSERT_TRUE(events_->exit_sequence_ran());
  EXPECT_FALSE(microphone->playing());
  EXPECT_FALSE(session::owner().with_manager_slot([](auto& manager) { return manager != nullptr; }));
  EXPECT_EQ(logs.count_containing("A recording was still capturing at exit; stopping its capture"), 1u);
  EXPECT_EQ(order(), (std::vector<std::string>{"exit sequence"}));
  // The process-wide session back at rest, as a stop leaves it, for the tests after this one.
  session::owner().submit(session::command::Stop{}, std::chrono::steady_clock::now());
  session::owner().submit(session::command::StopFinished{}, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace corvane::app
