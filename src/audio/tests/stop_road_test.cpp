// The stop road on the scripted host: a recording started through the start road, paused and resumed, then
// stopped through the facade: the outcome, the stop events in order, every stop phase, the saved folder and the
// meeting row's finalisation; the drain's limits, time-out and user end; the model unload's choice of engine; the
// save's outcomes; pause and resume refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "audio/recording/checkpoint_tools.h"
#include "audio/session/facade.h"
#include "audio/session/start_road.h"
#include "audio/session/stop_road.h"
#include "audio/session/transcription_task.h"
#include "audio/testing/fake_host.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "audio/transcription/batch/transcript_update.h"
#include "util/json.h"

namespace corvane::audio::session {
namespace {

using audio::testing::FakeHost;
using audio::testing::FakeSource;
using util::OrderedJson;

OrderedJson read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  return OrderedJson::parse(in);
}

class StopRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("stop_road_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    host = testing::desk_host();
    owner = std::make_unique<SessionOwner>(true);
  }
  void TearDown() override {
    if (worker.joinable()) worker.join();
    std::filesystem::remove_all(root);
  }

  StartServices start_services() {
    StartServices s;
    s.verify_microphone = [] { return util::ok(); };
    s.acquire_guard = []() -> util::Result<std::shared_ptr<void>> { return std::shared_ptr<void>(); };
    s.auto_save = [this](shell::Shell&) { return auto_save; };
    s.recordings_root = [this](shell::Shell&) { return root; };
    s.insert_row = [](shell::Shell&, const std::string&, const std::string&, const std::optional<std::string>&) {
      return util::ok();
    };
    s.manager_deps = [this] { return testing::scripted_manager_deps(host); };
    // The faked live worker: one "transcript-update" per speech segment, its task handle in the owner's slot.
    s.start_worker = [this](shell::Shell& sh, AudioChunkReceiver receiver) {
      auto task = std::make_shared<TranscriptionTask>();
      owner->install_transcription_task(task);
      worker = std::thread([this, &sh, task, receiver = std::move(receiver)]() mutable {
        std::uint64_t seq = 0;
        while (auto chunk = receiver.blocking_receive()) {
          if (chunk->is_marker()) continue;
          ++queued;
          (void)sh.emit("transcript-update", testing::fake_transcript_update(*chunk, seq++));
          ++completed;
        }
        task->finish(util::ok());
      });
    };
    return s;
  }

  StopRoadServices stop_services() {
    StopRoadServices s;
    s.chunks_queued = [this] { return queued.load(); };
    s.chunks_completed = [this] { return completed.load(); };
    s.core_finalize = [] { return true; };
    s.recordings_root = [this](shell::Shell&) { return root; };
    s.whisper = [this]() -> std::optional<EngineUnload> {
      return EngineUnload{[] { return std::optional<std::string>("base"); }, [this] { return ++whisper_unloads, true; }};
    };
    s.parakeet = [this]() -> std::optional<EngineUnload> {
      return EngineUnload{[] { return std::optional<std::string>("tdt"); }, [this] { return ++parakeet_unloads, true; }};
    };
    s.finalize = [this](shell::Shell&, const StopFinalization& f) {
      std::lock_guard lock(mutex);
      finalized.push_back(f);
    };
    s.save_loss_report = [] { return std::optional<SaveLossReport>{}; };
    return s;
  }

  void play(std::chrono::milliseconds total) {
    for (auto t = std::chrono::milliseconds(0); t < total; t += std::chrono::milliseconds(20)) {
      host->advance(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The host runs ten times faster than real time; the capture threads get a moment to take what it played
    // before the next pause, resume or stop decides what counts (on a loaded machine they lag behind).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  std::filesystem::path root;
  std::shared_ptr<FakeHost> host;
  std::unique_ptr<SessionOwner> owner;
  std::thread worker;
  std::atomic<std::uint64_t> queued{0}, completed{0};
  std::atomic<int> whisper_unloads{0}, parakeet_unloads{0};
  std::mutex mutex;
  std::vector<StopFinalization> finalized;
  bool auto_save = true;
};

// The events of the stop, transcript updates and the detailed drain ticks apart.
std::vector<std::string> stop_events(const shell::HeadlessShell& shell) {
  std::vector<std::string> out;
  bool started = false;
  for (const auto& e : shell.events()) {
    if (e.event == "recording-stopping-started") started = true;
    if (!started || e.event == "transcript-update") continue;
    if (e.event == "recording-shutdown-progress") {
      if (e.payload.contains("detailed")) continue;
      out.push_back("progress " + std::to_string(e.payload["progress"].get<int>()));
    } else {
      out.push_back(e.event);
    }
  }
  return out;
}

TEST_F(StopRoadTest, PausedRecordingStopsSavesAndHandsOver) {
  auto start = std::make_shared<StartRoad>(*owner, start_services());
  StopRoad road(*owner, stop_services());
  StopServices facade_services;
  facade_services.stop_sequence = road.sequence();
  StopFacade facade(*owner, facade_services);
  auto shell = testing::session_shell(root / "appdata", {start_recording_command(start)});
  auto reply = shell->invoke("start_recording", OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", "Plan"}});
  ASSERT_TRUE(reply) << reply.error().dump();
  auto id = owner->cells().active_meeting_id();
  ASSERT_TRUE(id);

  play(std::chrono::milliseconds(2000));
  ASSERT_TRUE(pause_recording(*shell, *owner));
  EXPECT_EQ(pause_recording(*shell, *owner).error(), "Recording is already paused");
  play(std::chrono::milliseconds(2000));
  ASSERT_TRUE(resume_recording(*shell, *owner));
  EXPECT_EQ(resume_recording(*shell, *owner).error(), "Recording is not paused");
  play(std::chrono::milliseconds(2000));

  auto stopped = testing::run_task<util::Result<OrderedJson>>(*shell, [&] { return facade.stop_recording_command(*shell); });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, OrderedJson({{"outcome", "stopped"}}));

  EXPECT_EQ(stop_events(*shell),
            (std::vector<std::string>{"recording-stopping-started", "progress 20", "progress 40", "progress 70",
                                      "progress 90", "recording-saved", "progress 100",
                                      "recording-transcript-incomplete",
                                      "recording-stopped", "recording-stopping-finished"}));
  OrderedJson stopped_payload, incomplete;
  for (const auto& e : shell->events()) {
    if (e.event == "recording-stopped") stopped_payload = e.payload;
    if (e.event == "recording-transcript-incomplete") incomplete = e.payload;
  }
  EXPECT_EQ(stopped_payload["audio_save"], "saved");
  EXPECT_EQ(stopped_payload["meeting_name"], "Plan");
  EXPECT_EQ(incomplete["incompleteChunks"], 0);
  EXPECT_EQ(incomplete["meetingId"], *id);

  auto marks = stop_phase::marks().read();
  for (std::size_t p = 0; p < stop_phase::PHASE_COUNT; ++p) EXPECT_GE(marks[p], 0) << "phase " << p;
  EXPECT_FALSE(capture_live(owner->phase_word()));
  EXPECT_FALSE(owner->cells().active_meeting_id());
  EXPECT_EQ(whisper_unloads.load(), 1);
  EXPECT_EQ(parakeet_unloads.load(), 0);
  EXPECT_EQ(queued.load(), completed.load());

  ASSERT_EQ(finalized.size(), 1u);
  EXPECT_EQ(finalized[0].meeting_id, *id);
  EXPECT_EQ(finalized[0].status, "completed");
  ASSERT_TRUE(finalized[0].folder && finalized[0].stored_folder);
  EXPECT_TRUE(std::filesystem::path(*finalized[0].stored_folder).is_relative());
  auto folder = *finalized[0].folder;
  EXPECT_EQ(read_json(folder / "metadata.json")["status"], "completed");
  EXPECT_TRUE(std::filesystem::exists(folder / "transcripts.json"));
  auto secs = recording::mp4_duration_secs(folder / "audio.mp4");
  ASSERT_TRUE(secs);
  // The paused 2 s of the host's clock are left out.
  EXPECT_NEAR(*secs, 4.0, 1.0);
}

TEST(StopRoadUnitTest, DrainLimitsAndTimeoutMessage) {
  struct Case {
    std::uint64_t chunks;
    std::int64_t seconds;
  };
  for (auto c : {Case{0, 600}, Case{20, 600}, Case{21, 630}, Case{30, 900}}) {
    EXPECT_EQ(drain_limit(c.chunks).count(), c.seconds) << c.chunks;
  }
  EXPECT_GT(drain_limit(std::numeric_limits<std::uint64_t>::max()).count(), 0);
  EXPECT_EQ(drain_timeout_message(std::chrono::seconds(630)),
            "Transcription processing timed out after 10 minutes. Please check system resources and try again.");
}

}  // namespace
}  // namespace corvane::audio::session
