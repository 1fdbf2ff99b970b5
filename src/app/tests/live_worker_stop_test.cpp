// A whole recording on the scripted host with the application's real model check and live worker: the stored
// settings name a generated Whisper model, the start road's check loads it, the worker transcribes every speech
// segment, and the stop command waits for the worker to finish its queue, unloads the model and saves the folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/engine_bindings.h"
#include "audio/recording/queue_gauges.h"
#include "audio/session/facade.h"
#include "audio/session/start/start_road.h"
#include "audio/session/stop/stop_facade.h"
#include "audio/session/stop/stop_road.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "transcription/live/engine_selection.h"
#include "transcription/providers/engine_slots.h"
#include "transcription/live/worker_state.h"
#include "database/app_state.h"
#include "database/settings_repository.h"
#include "database/transcript_config.h"
#include "util/json.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/tests/engine_test_support.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
namespace session = audio::session;
namespace tx = transcription;
using util::OrderedJson;

OrderedJson last_payload(const shell::HeadlessShell& shell, std::string_view event) {
  OrderedJson out;
  for (const auto& e : shell.events()) {
    if (e.event == event) out = e.payload;
  }
  return out;
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out.push_back(name);
  }
  return out;
}

TEST(LiveWorkerStop, TheRealWorkerFinishesItsQueueBeforeTheStopUnloadsTheModel) {
  // What this test installs process-wide (its roads hold this test's locals) goes with it, whatever its outcome.
  struct Uninstall {
    ~Uninstall() {
      session::install_start_services({});
      session::install_stop_road({});
      tx::whisper_engine_slot().clear();
      whisper_engine::commands::reset_for_tests();
    }
  } uninstall;
  util::testing::TempDir home("cz-live-worker-stop", util::testing::TempDir::Home::Isolate);
  const fs::path app_data = home.path() / "app";
  const fs::path root = home.path() / "recordings";
  fs::create_directories(app_data / "models" / "custom");
  fs::create_directories(root);
  fs::copy_file(whisper_engine::testing::generated_model("micro", true), app_data / "models" / "custom" / "micro.bin");
  // An existing (empty) database file: the launch opens and migrates it.
  { std::ofstream(app_data / "corvane_meetings.sqlite"); }

  auto shell = audio::testing::session_shell(app_data, {session::start_recording_command(),
                                                        session::stop_recording_command()});
  ASSERT_TRUE(database::initialize_database_on_startup(*shell));
  auto state = shell->state().try_get<database::AppState>();
  ASSERT_TRUE(state);
  const auto& pool = state->database_manager.pool();
  ASSERT_TRUE(database::SettingsRepository::save_transcript_config(pool, "localWhisper", "custom:micro.bin"));
  auto stored = database::read_transcript_config(pool, shell->stores());
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->provider, "localWhisper");

  whisper_engine::commands::reset_for_tests();
  ASSERT_TRUE(whisper_engine::commands::set_models_directory(*shell));
  bind_live_transcription();
  auto host = audio::testing::desk_host();
  auto start = audio::testing::desk_start_services(host, root);
  add_live_transcription_start(start);
  session::install_start_services(std::move(start));

  session::StopRoadServices stop;
  const auto counters = live_transcription_counters();
  stop.chunks_queued = counters.chunks_queued;
  stop.chunks_completed = counters.chunks_completed;
  stop.recordings_root = [root](shell::Shell&) { return root; };
  stop.core_finalize = [] { return false; };
  std::mutex mutex;
  std::vector<session::StopFinalization> finalized;
  stop.finalize = [&](shell::Shell&, const session::StopFinalization& f) {
    std::lock_guard lock(mutex);
    finalized.push_back(f);
  };
  stop.abandon_save = [](session::RecordingManager& manager) { manager.saver().abandon(); };
  bind_stop_engines(stop);
  session::install_stop_road(std::move(stop));

  util::testing::LogCapture logs;
  auto started = shell->invoke("start_recording", OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", "Plan"}});
  ASSERT_TRUE(started) << started.error().dump();
  auto engine = whisper_engine::commands::shared_engine();
  ASSERT_TRUE(engine) << "the model check created no Whisper engine";
  EXPECT_EQ(engine->try_get_current_model(), "custom:micro.bin");

  // Three seconds of the host's clock, played ten times faster than real time, with speech on both tracks.
  for (int step = 0; step < 150; ++step) {
    host->advance(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto stopped = shell->invoke("stop_recording", OrderedJson{{"args", OrderedJson::object()}});
  ASSERT_TRUE(stopped) << stopped.error().dump();
  EXPECT_EQ(*stopped, OrderedJson({{"outcome", "stopped"}}));

  // Every chunk handed to the worker was completed, and the drain ended because the worker did.
  const auto queue = last_payload(*shell, "transcription-queue-complete");
  ASSERT_TRUE(queue.is_object()) << "the worker never saw its input end";
  const std::uint64_t total = queue["total_chunks"].get<std::uint64_t>();
  ASSERT_GE(total, 1u);
  EXPECT_EQ(tx::TRANSCRIPTION_CHUNKS_QUEUED.load(), total);
  const auto progress = last_payload(*shell, "transcription-progress");
  ASSERT_TRUE(progress.is_object());
  EXPECT_EQ(progress["chunks_completed"], total);
  EXPECT_EQ(progress["chunks_queued"], total);
  EXPECT_TRUE(last_payload(*shell, "transcript-chunk-loss-detected").is_null());
  EXPECT_EQ(logs.count_containing("transcription accounting: queued=" + std::to_string(total) +
                                  " completed=" + std::to_string(total)),
            1u);
  EXPECT_EQ(logs.count_containing("Transcription task completed (see worker accounting log"), 1u);
  EXPECT_TRUE(last_payload(*shell, "transcription-timeout-error").is_null());
  EXPECT_EQ(last_payload(*shell, "recording-transcript-incomplete")["incompleteChunks"], 0);

  // The capture threads and the model went with the recording.
  for (const auto& name : thread_names()) {
    EXPECT_TRUE(name != "corvane-track" && name != "corvane-live") << name << " still runs after the stop";
  }
  EXPECT_FALSE(whisper_engine::testing::run(shell->runtime(), engine->is_model_loaded()));
  EXPECT_FALSE(engine->try_get_current_model());

  ASSERT_EQ(finalized.size(), 1u);
  EXPECT_EQ(finalized[0].status, "completed");
  ASSERT_TRUE(finalized[0].folder);
  std::ifstream in(*finalized[0].folder / "metadata.json");
  const auto metadata = OrderedJson::parse(in);
  EXPECT_EQ(metadata["status"], "completed");
  EXPECT_FALSE(metadata.contains("transcript_gaps"));
  EXPECT_TRUE(fs::exists(*finalized[0].folder / "audio.mp4"));

}

// The stop's queue record holds the live worker's backlog as the program counts it, chunks queued minus chunks
// completed, for a manager made as the start road makes it.
TEST(LiveWorkerStop, TheStopRecordsTheWorkersBacklog) {
  struct Reset {
    tx::CompletedCounter completed = std::make_shared<std::atomic<std::uint64_t>>(1);
    ~Reset() {
      session::install_start_services({});
      tx::retire_completed_counter(completed);
      tx::reset_transcription_session_state();
    }
  } reset;
  util::testing::TempDir home("cz-stop-backlog", util::testing::TempDir::Home::Isolate);
  bind_live_transcription();

  session::RecordingManager manager(audio::testing::scripted_manager_deps(audio::testing::desk_host()));
  manager.saver().set_meeting_name("Backlog");
  manager.saver().set_recordings_root(home.path());
  ASSERT_TRUE(manager.start_recording_with_defaults_and_auto_save(false));
  tx::TRANSCRIPTION_ACTIVE.store(true);
  tx::TRANSCRIPTION_CHUNKS_QUEUED.store(3);
  tx::publish_completed_counter(reset.completed);
  manager.stop_streams_and_force_flush();

  const auto queues = audio::recording::queue_reporter().high_water(audio::recording::queue_gauges(), 0);
  ASSERT_TRUE(queues.stopped);
  EXPECT_EQ(queues.first.tx_q, 2u);
}

}  // namespace
}  // namespace corvane::app
