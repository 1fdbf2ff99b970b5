// A quit during a recording on the scripted host, by a quit signal or by "Quit anyway": the recording is stopped
// and its meeting saved through the stop road before the exit request, which the quit guard lets through, and the
// exit sequence runs after; an exit reached with capture still live stops that capture itself.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/neighbours.h"
#include "app/run_events.h"
#include "app/session_wiring.h"
#include "app/tests/lifecycle_test_support.h"
#include "audio/common/transcript_gap.h"
#include "audio/ffmpeg/encode.h"
#include "audio/ffmpeg/ffmpeg_locator.h"
#include "audio/recording/checkpoint_tools.h"
#include "audio/session/facade.h"
#include "audio/session/start/start_road.h"
#include "audio/session/stop/stop_road.h"
#include "audio/session/transcription_task.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/meetings_repository.h"
#include "desktop/quit_guard.h"
#include "finalize/rebuild.h"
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

// A live worker whose engine lags far behind: it transcribes the first `fast` speech chunks at once, then takes
// each next one only a minute later, unless the stop aborts it first. Its counts are the stop's chunk counters.
class LaggingWorker {
 public:
  explicit LaggingWorker(std::uint64_t fast) : fast_(fast) {}
  ~LaggingWorker() {
    abort();
    if (thread_.joinable()) thread_.join();
  }

  void start(shell::Shell& shell, session::AudioChunkReceiver receiver) {
    auto task = std::make_shared<session::TranscriptionTask>([this] { abort(); });
    session::owner().install_transcription_task(task);
    thread_ = std::thread([this, &shell, task, receiver = std::move(receiver)]() mutable {
      while (auto chunk = receiver.blocking_receive()) {
        if (chunk->is_marker()) continue;
        {
          std::lock_guard lock(mutex_);
          starts_.push_back(chunk->timestamp);
        }
        const std::uint64_t seq = queued_.fetch_add(1);
        if (seq >= fast_) {
          std::unique_lock lock(mutex_);
          if (wake_.wait_for(lock, std::chrono::minutes(1), [this] { return aborted_; })) continue;
        }
        (void)shell.emit("transcript-update", audio::testing::fake_transcript_update(*chunk, seq));
        completed_.fetch_add(1);
      }
      task->finish(aborted() ? util::Status(util::fail(std::string("cancelled"))) : util::ok());
    });
  }

  void abort() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    wake_.notify_all();
  }
  bool aborted() {
    std::lock_guard lock(mutex_);
    return aborted_;
  }
  // Where the `index`-th chunk it received starts on the recording's timeline.
  double start_of(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index < starts_.size() ? starts_[index] : -1.0;
  }
  std::uint64_t queued() const { return queued_.load(); }
  std::uint64_t completed() const { return completed_.load(); }

 private:
  const std::uint64_t fast_;
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> completed_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool aborted_ = false;
  std::vector<double> starts_;
  std::thread thread_;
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
    stop.chunks_queued = [this] { return worker_ ? worker_->queued() : 0; };
    stop.chunks_completed = [this] { return worker_ ? worker_->completed() : 0; };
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

  void record(session::StartServices services, int seconds = 1) {
    session::install_start_services(std::move(services));
    auto started =
        shell_->invoke("start_recording", util::OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", "Plan"}});
    ASSERT_TRUE(started) << started.error().dump();
    for (int step = 0; step < 50 * seconds; ++step) {
      host_->advance(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Start services whose speech detectors answer `script` (both channels).
  session::StartServices with_speech(session::StartServices services, audio::pipeline::testing::Script script) {
    services.manager_deps = [host = host_, script] {
      auto deps = audio::testing::scripted_manager_deps(host);
      deps.pipeline_seams.vad_creator =
          audio::pipeline::vad_creator(audio::pipeline::testing::scripted_factory(script));
      deps.pipeline_seams.channel_runner_factory = audio::pipeline::testing::scripted_factory(script);
      return deps;
    };
    return services;
  }

  // Start services whose live worker is `worker_` (see LaggingWorker).
  session::StartServices with_lagging_worker(session::StartServices services, std::uint64_t fast) {
    worker_ = std::make_unique<LaggingWorker>(fast);
    services.start_worker = [this](shell::Shell& shell, session::AudioChunkReceiver receiver) {
      worker_->start(shell, std::move(receiver));
    };
    return services;
  }

  void wait_for_exit_sequence(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!events_->exit_sequence_ran() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(events_->exit_sequence_ran());
    EXPECT_EQ(shell_->exit_code(), 0);
  }

  // The program's own database and stop (its database step and transcript write) in place of the noted one.
  void with_the_programs_database() {
    { std::ofstream(app_data_ / "corvane_meetings.sqlite"); }
    ASSERT_TRUE(database::initialize_database_on_startup(*shell_));
    ASSERT_TRUE(config::set_recordings_root(shell_->stores(), root_));
    install_session_owner();
  }

  // The meetings the next launch lists, with whether each has its audio file, once the program has ended.
  std::vector<std::pair<std::string, bool>> meetings_at_next_launch() {
    shell_.reset();
    auto db = lifecycle_testing::open_app_database(app_data_);
    EXPECT_TRUE(db) << (db ? std::string() : db.error());
    if (!db) return {};
    std::vector<std::pair<std::string, bool>> listed;
    auto meetings = database::MeetingsRepository::get_meetings(db->pool());
    EXPECT_TRUE(meetings);
    for (const auto& m : meetings ? *meetings : std::vector<database::MeetingModel>{}) {
      const fs::path folder = m.folder_path ? root_ / *m.folder_path : root_;
      listed.emplace_back(m.status.value_or(""), m.folder_path && fs::exists(folder / "audio.mp4"));
    }
    db->pool().close();
    return listed;
  }

  // The one meeting folder of the test.
  fs::path meeting_folder() const {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.is_directory()) folders.push_back(entry.path());
    }
    EXPECT_EQ(folders.size(), 1u);
    return folders.empty() ? root_ : folders.front();
  }

  // Seconds of audio the next launch finds in the meeting folder, after its rebuild of what a quit left.
  double audio_at_next_launch() const {
    const fs::path folder = meeting_folder();
    auto rebuilt = finalize::rebuild_missing_audio(folder, finalize::default_rebuild_tools());
    EXPECT_TRUE(rebuilt) << (rebuilt ? std::string() : rebuilt.error());
    return audio::recording::mp4_duration_secs(folder / "audio.mp4").value_or(0.0);
  }

  // The transcript gap the meeting page would show; none when the folder records none.
  std::optional<audio::common::GapView> gap_at_next_launch() const {
    auto view = audio::common::gaps_view(meeting_folder());
    if (view.gaps.empty()) return std::nullopt;
    return view.gaps.front();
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
  // Before the shell in the order of destruction: its thread emits on the shell.
  std::unique_ptr<LaggingWorker> worker_;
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

// A quit signal while live transcription lags a minute behind: the stop gives it a short while only, records the
// rest as not transcribed where the live rows end, and saves the audio whole, well before a session manager's
// kill would come.
TEST_F(QuitDuringRecording, ASigtermDoesNotHoldTheAudioBehindLiveTranscription) {
  // 1.5 s of speech every 3 s (30-ms detector chunks), so that the detectors end each stretch.
  auto every_three_seconds = [](std::size_t i, std::span<const float>)
      -> util::Result<std::vector<audio::pipeline::VadTransition>> {
    if (i % 100 == 0) return std::vector<audio::pipeline::VadTransition>{audio::pipeline::testing::start_at(i)};
    if (i % 100 == 50) return std::vector<audio::pipeline::VadTransition>{audio::pipeline::testing::end_at(i - 50, i)};
    return std::vector<audio::pipeline::VadTransition>{};
  };
  record(with_lagging_worker(with_speech(audio::testing::desk_start_services(host_, root_), every_three_seconds), 1),
         10);
  desktop::quit_guard::QuitSignals signals;
  signals.on_signal(*shell_, SIGTERM);
  // The stop's own wait for transcription would be ten minutes.
  wait_for_exit_sequence(std::chrono::seconds(60));
  EXPECT_EQ(order(), (std::vector<std::string>{"saved completed", "exit sequence"}));
  EXPECT_GE(audio_at_next_launch(), 9.5);
  auto gap = gap_at_next_launch();
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->reason, "ended_by_user");
  // The worker transcribed the first chunk only: the gap starts with the second one, where the live rows end.
  ASSERT_GE(worker_->queued(), 3u);
  EXPECT_DOUBLE_EQ(gap->start_s, worker_->start_of(1));
  EXPECT_GE(gap->end_s, worker_->start_of(worker_->queued() - 1));
  EXPECT_EQ(gap->chunks, worker_->queued() - 1);
}

// A second quit signal 300 ms after the first, while the first one's stop still waits for live transcription: the
// exit waits for that stop, which saves the audio of the whole recording (no checkpoint was due in 5 s).
TEST_F(QuitDuringRecording, TwoSigtermsKeepTheAudioTheFirstOnesStopHolds) {
  record(with_lagging_worker(audio::testing::desk_start_services(host_, root_), 0), 5);
  desktop::quit_guard::QuitSignals signals;
  signals.on_signal(*shell_, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  signals.on_signal(*shell_, SIGTERM);
  wait_for_exit_sequence();
  EXPECT_EQ(order(), (std::vector<std::string>{"saved completed", "exit sequence"}));
  EXPECT_GE(audio_at_next_launch(), 4.5);
}

// "Quit anyway" whose stop's final save outlasts the force quit's 5-s wait and then the exit's whole wait for it
// (every encode from the quit on held until it is killed, as a sleeping disk or a swamped machine holds ffmpeg):
// the exit writes what every channel still holds and the gap the stop could not write, kills the held encode and
// ends within 15 s, and the next launch's rebuild finds each channel's audio.
TEST_F(QuitDuringRecording, AForceQuitWaitsForAStopThatIsStillSaving) {
  auto services = with_lagging_worker(audio::testing::desk_start_services(host_, root_), 0);
  services.prepare_manager = [](session::RecordingManager& manager) {
    audio::recording::SaverTools tools;
    tools.encode = [](std::span<const float> samples, std::uint32_t rate, const fs::path& out,
                      const audio::ffmpeg::RunLimits& limits) -> util::Status {
      if (desktop::quit_guard::FORCE_QUIT_REQUESTED.load()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!(limits.canceller && limits.canceller->cancelled()) && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return util::fail(std::string("the held encode was killed"));
      }
      return audio::ffmpeg::encode_single_audio(audio::ffmpeg::sample_bytes(samples), rate, 1, out,
                                                audio::ffmpeg::ffmpeg_path(), limits);
    };
    manager.saver().set_tools(tools);
  };
  record(std::move(services), 3);
  // What each channel's saver took in: the audio the meeting must come back with.
  auto ledger = session::owner().with_manager_slot([](auto& manager) { return manager->saver().ledger_channels(); });
  util::testing::LogCapture logs;
  const auto quit_at = std::chrono::steady_clock::now();
  auto quit = shell_->invoke("force_quit_app");
  ASSERT_TRUE(quit) << quit.error().dump();
  wait_for_exit_sequence(std::chrono::seconds(20));
  // Abandoned, the stop ends on its own; then the runtime ends as the program's does, with no held run to wait for.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((session::owner().phase_word() & session::PHASE_CODE_BITS) ==
             static_cast<std::uint64_t>(session::PhaseCode::Stopping) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker_.reset();
  shell_.reset();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - quit_at).count(), 15.0);
  EXPECT_EQ(logs.count_containing("The recording's stop did not end within 5 s of the force quit"), 1u);
  EXPECT_EQ(logs.count_containing("The recording's stop did not save its audio within 8s of the exit"), 1u);
  // The abandoned stop does not finalise the row from a folder its save never completed: the next launch repairs it.
  EXPECT_EQ(order(), (std::vector<std::string>{"exit sequence"}));

  const fs::path folder = meeting_folder();
  auto rebuilt = finalize::rebuild_missing_audio(folder, finalize::default_rebuild_tools());
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  const std::pair<audio::recording::SaveChannel, std::string_view> files[] = {
      {audio::recording::SaveChannel::Mixed, "audio.mp4"},
      {audio::recording::SaveChannel::Mic, "audio_mic.mp4"},
      {audio::recording::SaveChannel::Sys, "audio_system.mp4"},
      {audio::recording::SaveChannel::Aec, "audio_mic_post_aec.mp4"},
  };
  for (const auto& [channel, file] : files) {
    double captured = 0.0;
    for (const auto& [c, counters] : ledger) {
      if (c == channel) captured = static_cast<double>(counters->samples_received.load()) / 16000.0;
    }
    EXPECT_GE(captured, 2.5) << file;
    EXPECT_NEAR(audio::recording::mp4_duration_secs(folder / file).value_or(0.0), captured, 1.0) << file;
  }
  auto gap = gap_at_next_launch();
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->reason, "ended_by_user");
}

// "Quit anyway" while someone is still speaking: the live worker stops before that speech reaches it, and the
// meeting says that the speech was not transcribed.
TEST_F(QuitDuringRecording, AForceQuitRecordsTheOpenSpeechAsNotTranscribed) {
  // Speech from 3 s on (100 detector chunks of 30 ms), still going at the quit 12 s in.
  auto speaking = audio::pipeline::testing::speech_between(100, std::numeric_limits<std::size_t>::max());
  record(with_lagging_worker(with_speech(audio::testing::desk_start_services(host_, root_), speaking), 0), 12);
  auto quit = shell_->invoke("force_quit_app");
  ASSERT_TRUE(quit) << quit.error().dump();
  wait_for_exit_sequence();
  auto gap = gap_at_next_launch();
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->reason, "ended_by_user");
  // The one chunk the capture's flush made of the open speech: all 9 s of it.
  EXPECT_EQ(gap->chunks, 1u);
  EXPECT_GE(gap->speech_s, 8.5);
  EXPECT_NEAR(gap->end_s - gap->start_s, gap->speech_s, 0.01);
}

// A quit in the recording's first moments, before any audio reached its saver ("No audio checkpoints") and before
// anything was transcribed (the scripted host has delivered nothing yet), by a quit signal or by "Quit anyway":
// nothing was lost, and the next launch lists no meeting that says it was completed with no audio; none is left,
// row or folder.
class QuitInTheFirstSecond : public QuitDuringRecording, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitInTheFirstSecond, LeavesNoCompletedMeetingWithoutAudio) {
  const bool by_signal = GetParam();
  with_the_programs_database();
  auto services = audio::testing::desk_start_services(host_, root_);
  services.insert_row = nullptr;  // the program's own: the row a start inserts
  record(std::move(services), 0);
  desktop::quit_guard::QuitSignals signals;
  if (by_signal) {
    signals.on_signal(*shell_, SIGTERM);
  } else {
    auto quit = shell_->invoke("force_quit_app");
    ASSERT_TRUE(quit) << quit.error().dump();
  }
  wait_for_exit_sequence();
  const auto listed = meetings_at_next_launch();
  for (const auto& [status, has_audio] : listed) {
    EXPECT_FALSE(status == "completed" && !has_audio) << "a completed meeting without audio";
  }
  EXPECT_TRUE(listed.empty());
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(root_)) folders.push_back(entry.path().filename().string());
  EXPECT_TRUE(folders.empty()) << folders.front();
}

INSTANTIATE_TEST_SUITE_P(QuitDuringRecording, QuitInTheFirstSecond, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BySigterm" : "ByQuitAnyway"; });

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
  // What the savers held since their last checkpoint (here: all of it) is a checkpoint the repair rebuilds from.
  EXPECT_GE(audio_at_next_launch(), 0.9);
  // The process-wide session back at rest, as a stop leaves it, for the tests after this one.
  session::owner().submit(session::command::Stop{}, std::chrono::steady_clock::now());
  session::owner().submit(session::command::StopFinished{}, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace corvane::app
