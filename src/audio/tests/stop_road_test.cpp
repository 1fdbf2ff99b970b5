// The stop road on the scripted host: a recording started through the start road, paused and resumed, then
// stopped through the facade: the outcome, the stop events in order, every stop phase, the saved folder and the
// meeting row's finalisation; the drain's limits, time-out and user end; the model unload's choice of engine and
// its wait for a running inference; the save's outcomes and time-out; a stop with an empty manager slot; pause
// and resume refusals around the stop; the automatic stop after both tracks failed.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "audio/recording/checkpoint_tools.h"
#include "audio/recording/meeting_folder.h"
#include "audio/session/facade.h"
#include "audio/session/recording_commands.h"
#include "audio/session/start/start_road.h"
#include "audio/session/stop/stop_road.h"
#include "audio/session/transcription_task.h"
#include "audio/testing/fake_host.h"
#include "audio/tests/json_file_support.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "config/feature_flags.h"
#include "speech/batch/transcript_update.h"
#include "util/json.h"
#include "util/testing/log_capture.h"
#include "util/testing/answer_schema.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::session {
namespace {

using audio::testing::FakeHost;
using audio::testing::FakeSource;
using audio::testing::read_json;
using util::OrderedJson;

// A speech engine whose inference holds the model's read side, as the real engines' calls do: its unload waits
// for a running call.
struct FakeEngine {
  explicit FakeEngine(std::string model) : model(std::move(model)) {}
  std::string model;
  shell::AsyncRwLock model_lock;
  std::atomic<bool> loaded{true};
  std::atomic<int> unloads{0};
  shell::Task<std::optional<std::string>> get_current_model() {
    co_return loaded.load() ? std::optional<std::string>(model) : std::nullopt;
  }
  shell::Task<bool> unload_model() {
    auto locking = model_lock.write();
    auto guard = co_await std::move(locking);
    ++unloads;
    co_return loaded.exchange(false);
  }
};

std::int64_t phase_mark(std::uint8_t phase) { return stop_phase::marks().read()[phase]; }

// Waits (bounded) until `phase` of the running stop is marked.
bool await_phase(std::uint8_t phase) {
  for (int i = 0; i < 2000; ++i) {
    if (phase_mark(phase) >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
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
    auto s = testing::desk_start_services(host, root);
    s.auto_save = [this](shell::Shell&) { return auto_save; };
    s.prepare_manager = [this](RecordingManager& manager) {
      if (fake_ffmpeg) {
        recording::SaverTools tools;
        tools.ffmpeg = *fake_ffmpeg;
        tools.find_ffmpeg = false;
        manager.saver().set_tools(tools);
      }
      if (encode) {
        recording::SaverTools tools;
        tools.encode = encode;
        manager.saver().set_tools(tools);
      }
    };
    // The faked live worker: one "transcript-update" per speech segment (up to `completion_cap`), its task handle
    // in the owner's slot. With `hold_worker` it does not end by itself once the chunks stop, only when aborted.
    s.start_worker = [this](shell::Shell& sh, AudioChunkReceiver receiver) {
      auto task = std::make_shared<TranscriptionTask>([this] { worker_aborted = true; });
      owner->install_transcription_task(task);
      worker = std::thread([this, &sh, task, receiver = std::move(receiver)]() mutable {
        std::uint64_t seq = 0;
        while (auto chunk = receiver.blocking_receive()) {
          if (chunk->is_marker()) continue;
          ++queued;  // the pipeline noted its span as it sent it
          if (completed.load() >= completion_cap) continue;
          (void)sh.emit("transcript-update", testing::fake_transcript_update(*chunk, seq++));
          ++completed;
        }
        for (int i = 0; hold_worker && !worker_aborted.load() && i < 2000; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        task->finish(worker_aborted.load() ? util::fail("cancelled") : util::ok());
      });
    };
    return s;
  }

  StopRoadServices stop_services() {
    StopRoadServices s;
    s.chunks_queued = [this] { return queued.load(); };
    s.chunks_completed = [this] { return completed.load(); };
    s.core_finalize = [this] { return core_finalize; };
    s.recordings_root = [this](shell::Shell&) { return root; };
    s.whisper = [this]() -> std::optional<EngineUnload> { return engine_unload(whisper_engine); };
    s.parakeet = [this]() -> std::optional<EngineUnload> { return engine_unload(parakeet_engine); };
    s.finalize = [this](shell::Shell&, const StopFinalization& f) {
      std::lock_guard lock(mutex);
      finalized.push_back(f);
    };
    s.save_loss_report = [this] { return loss_report; };
    s.abandon_save = [](RecordingManager& manager) { manager.saver().abandon(); };
    if (elapses) s.wait = scripted_wait(elapses);
    return s;
  }

  // A timer on which the waits `elapses` picks end at once and every other one lasts until it is cancelled.
  static std::function<shell::Task<bool>(std::chrono::milliseconds, const CancellationToken&)> scripted_wait(
      std::function<bool(std::chrono::milliseconds)> elapses) {
    return [elapses](std::chrono::milliseconds d, const CancellationToken& cancel) -> shell::Task<bool> {
      if (elapses(d)) co_return true;
      while (!cancel.is_cancelled()) co_await shell::sleep_for(std::chrono::milliseconds(5));
      co_return false;
    };
  }

  // The recording started through the command table, with the facade over this fixture's road.
  struct Session {
    std::unique_ptr<shell::HeadlessShell> shell;
    std::shared_ptr<StopRoad> road;
    std::shared_ptr<StopFacade> facade;
    std::string meeting_id;
  };
  Session start(std::string meeting_name = "Plan") {
    Session out;
    out.road = std::make_shared<StopRoad>(*owner, stop_services());
    StopServices facade_services;
    facade_services.stop_sequence = out.road->sequence();
    facade_services.wait = [this](std::chrono::milliseconds d) -> shell::Task<void> {
      completion_waits.push_back(d);
      co_return;
    };
    out.facade = std::make_shared<StopFacade>(*owner, facade_services);
    auto services = start_services();
    // A fatal capture error stops through this session's facade.
    services.runtime_error_services = [facade = out.facade](shell::Shell& sh, std::weak_ptr<RecordingState>) {
      RuntimeErrorServices errors;
      errors.auto_stop = fatal_auto_stop(sh, facade);
      return errors;
    };
    auto start = std::make_shared<StartRoad>(*owner, services);
    out.shell = testing::session_shell(root / "appdata", {start_recording_command(start),
                                                          transcription_drain::end_transcription_drain_command()});
    auto reply = out.shell->invoke("start_recording", OrderedJson{{"micDeviceName", "Desk Mic"},
                                                                  {"meetingName", meeting_name}});
    EXPECT_TRUE(reply) << reply.error().dump();
    out.meeting_id = owner->cells().active_meeting_id().value_or("");
    return out;
  }
  util::Result<OrderedJson> stop(Session& session) {
    return testing::run_task<util::Result<OrderedJson>>(
        *session.shell, [&] { return session.facade->stop_recording_command(*session.shell); });
  }
  // A fresh owner and host for the next recording of a table.
  void reset() {
    if (worker.joinable()) worker.join();
    owner = std::make_unique<SessionOwner>(true);
    host = testing::desk_host();
    queued = 0;
    completed = 0;
    worker_aborted = false;
    finalized.clear();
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
  std::shared_ptr<FakeEngine> whisper_engine = std::make_shared<FakeEngine>("base");
  std::shared_ptr<FakeEngine> parakeet_engine = std::make_shared<FakeEngine>("tdt");
  std::mutex mutex;
  std::vector<StopFinalization> finalized;
  bool auto_save = true;
  std::uint64_t completion_cap = std::numeric_limits<std::uint64_t>::max();
  bool hold_worker = false;
  std::atomic<bool> worker_aborted{false};
  std::optional<std::filesystem::path> fake_ffmpeg;
  recording::SaverTools::Encoder encode;  // unset: the real encoder
  bool core_finalize = true;
  std::optional<SaveLossReport> loss_report;
  std::function<bool(std::chrono::milliseconds)> elapses;  // unset: the runtime's timer
  std::vector<std::chrono::milliseconds> completion_waits;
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

  util::testing::LogCapture logs;
  auto stopped = testing::run_task<util::Result<OrderedJson>>(*shell, [&] { return facade.stop_recording_command(*shell); });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, OrderedJson({{"outcome", "stopped"}}));
  EXPECT_ANSWER_MATCHES_SCHEMA("stop_recording", *stopped);
  EXPECT_EQ(logs.count_containing("[STOP_TIMING]"), 1u);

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
  EXPECT_EVENTS_MATCH_SCHEMAS(shell->events());

  auto marks = stop_phase::marks().read();
  for (std::size_t p = 0; p < stop_phase::PHASE_COUNT; ++p) EXPECT_GE(marks[p], 0) << "phase " << p;
  EXPECT_FALSE(capture_live(owner->phase_word()));
  EXPECT_FALSE(owner->cells().active_meeting_id());
  EXPECT_EQ(whisper_engine->unloads.load(), 1);
  EXPECT_EQ(parakeet_engine->unloads.load(), 0);
  EXPECT_EQ(queued.load(), completed.load());

  ASSERT_EQ(finalized.size(), 1u);
  EXPECT_EQ(finalized[0].meeting_id, *id);
  EXPECT_EQ(finalized[0].status, "completed");
  ASSERT_TRUE(finalized[0].folder && finalized[0].stored_folder);
  EXPECT_TRUE(std::filesystem::path(*finalized[0].stored_folder).is_relative());
  auto folder = *finalized[0].folder;
  EXPECT_EQ(read_json(folder / "metadata.json")["status"], "completed");
  EXPECT_TRUE(std::filesystem::exists(folder / "transcripts.json"));
  EXPECT_TRUE(std::filesystem::exists(folder / "transcripts.txt"));
  auto secs = recording::mp4_duration_secs(folder / "audio.mp4");
  ASSERT_TRUE(secs);
  // The paused 2 s of the host's clock are left out.
  EXPECT_NEAR(*secs, 4.0, 1.0);
  // A completed save leaves no checkpoint folder behind, empty or not.
  for (auto sub : recording::CHECKPOINT_FOLDERS) EXPECT_FALSE(std::filesystem::exists(folder / sub)) << sub;
}

// A name of 100,000 characters with control characters in it reaches the row, the folder and metadata.json cut
// to 500 characters, whole and clean; a rename during the recording reaches the completed metadata.json and the
// transcript's title as well as the row.
TEST_F(StopRoadTest, NamesAreCutAndCleanedAndARenameReachesTheCompletedFolder) {
  std::string given = std::string("Pl\0an\n", 6);
  for (int i = 0; i < 100'000; ++i) given += "\u00e9";
  std::string expected = "Plan";
  for (int i = 0; i < 496; ++i) expected += "\u00e9";

  auto services = start_services();
  std::vector<std::string> titles;
  services.insert_row = [&](shell::Shell&, const std::string&, const std::string& title,
                            const std::optional<std::string>&) {
    titles.push_back(title);
    return util::ok();
  };
  auto start_road = std::make_shared<StartRoad>(*owner, services);
  StopRoad road(*owner, stop_services());
  StopServices facade_services;
  facade_services.stop_sequence = road.sequence();
  StopFacade facade(*owner, facade_services);
  auto commands = recording_commands(*owner);
  commands.push_back(start_recording_command(start_road));
  auto shell = testing::session_shell(root / "appdata", std::move(commands));
  ASSERT_TRUE(shell->invoke("start_recording", OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", given}}));
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0], expected);
  EXPECT_EQ(*shell->invoke("get_recording_meeting_name", OrderedJson::object()), OrderedJson(expected));
  play(std::chrono::milliseconds(1500));
  ASSERT_TRUE(shell->invoke("set_recording_meeting_name", OrderedJson{{"meetingName", "Retro\tQ3\u0085"}}));
  EXPECT_EQ(*shell->invoke("get_recording_meeting_name", OrderedJson::object()), OrderedJson("RetroQ3"));
  play(std::chrono::milliseconds(1500));

  auto stopped = testing::run_task<util::Result<OrderedJson>>(*shell, [&] { return facade.stop_recording_command(*shell); });
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_EQ(finalized.size(), 1u);
  ASSERT_TRUE(finalized[0].folder);
  const auto folder = *finalized[0].folder;
  // The folder took the name of the start; the files now carry the rename.
  EXPECT_TRUE(folder.filename().string().starts_with("Plan\u00e9")) << folder;
  auto metadata = read_json(folder / "metadata.json");
  EXPECT_EQ(metadata["status"], "completed");
  EXPECT_EQ(metadata["meeting_name"], "RetroQ3");
  std::ifstream txt(folder / "transcripts.txt");
  std::string first_line;
  std::getline(txt, first_line);
  EXPECT_EQ(first_line, "Transcript: RetroQ3");
}

std::size_t segments_on_disk(const std::filesystem::path& folder) {
  return read_json(folder / "transcripts.json")["segments"].size();
}

// The worker's last update is still queued when the stop reaches the meeting row: its write waits for the
// manager slot, held here until the stop has said it stopped. The finalisation reads the file only once that
// write is done.
TEST_F(StopRoadTest, FinalisationWaitsForTheQueuedTranscriptWrites) {
  auto services = start_services();
  std::atomic<std::uint64_t> emitted{0};
  std::unique_ptr<shell::HeadlessShell> shell;
  services.start_worker = [&](shell::Shell& sh, AudioChunkReceiver receiver) {
    auto task = std::make_shared<TranscriptionTask>();
    owner->install_transcription_task(task);
    worker = std::thread([&, task, receiver = std::move(receiver)]() mutable {
      while (auto chunk = receiver.blocking_receive()) {
        if (!chunk->is_marker()) (void)sh.emit("transcript-update", testing::fake_transcript_update(*chunk, emitted++));
      }
      // The capture is down and the stop has taken the manager.
      owner->with_manager_slot([&](const std::shared_ptr<RecordingManager>&) {
        AudioChunk last;
        last.timestamp = 100.0;
        last.data.assign(1600, 0.0f);
        (void)sh.emit("transcript-update", testing::fake_transcript_update(last, emitted++));
        task->finish(util::ok());
        for (int i = 0; i < 600 && shell->events_named("recording-stopped").empty(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      });
    });
  };
  auto start_road = std::make_shared<StartRoad>(*owner, services);
  auto stop = stop_services();
  std::optional<std::size_t> on_disk_at_finalize;
  stop.finalize = [&](shell::Shell&, const StopFinalization& f) {
    if (f.folder) on_disk_at_finalize = segments_on_disk(*f.folder);
  };
  StopRoad road(*owner, stop);
  StopServices facade_services;
  facade_services.stop_sequence = road.sequence();
  StopFacade facade(*owner, facade_services);
  shell = testing::session_shell(root / "appdata", {start_recording_command(start_road)});
  ASSERT_TRUE(shell->invoke("start_recording", OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", "Plan"}}));
  play(std::chrono::milliseconds(2500));
  auto stopped = testing::run_task<util::Result<OrderedJson>>(*shell, [&] { return facade.stop_recording_command(*shell); });
  ASSERT_TRUE(stopped) << stopped.error();
  worker.join();
  ASSERT_TRUE(on_disk_at_finalize);
  EXPECT_GE(emitted.load(), 2u);
  EXPECT_EQ(*on_disk_at_finalize, emitted.load());
  EXPECT_EQ(owner->transcript_writes().count(), 0u);
}

OrderedJson payload_of(const shell::HeadlessShell& shell, std::string_view event) {
  for (const auto& e : shell.events()) {
    if (e.event == event) return e.payload;
  }
  return nullptr;
}

std::vector<OrderedJson> notices(const shell::HeadlessShell& shell) {
  std::vector<OrderedJson> out;
  for (const auto& e : shell.events()) {
    if (e.event == "recording-notice") out.push_back(e.payload);
  }
  return out;
}

std::string final_progress_message(const shell::HeadlessShell& shell) {
  std::string out;
  for (const auto& e : shell.events()) {
    if (e.event == "recording-shutdown-progress" && e.payload["progress"] == 100) out = e.payload["message"];
  }
  return out;
}

// A worker that stalls on its first chunk: the drain ends by its limit or by the user, and either
// way the rest is counted, the gap is written into metadata.json and the worker is aborted.
TEST_F(StopRoadTest, StalledDrainEndsByItsLimitOrTheUserWithTheGapAndTheWorkerAborted) {
  for (const std::string reason : {"timed_out", "ended_by_user"}) {
    SCOPED_TRACE(reason);
    reset();
    completion_cap = 0;
    hold_worker = true;
    // The drain ends only once the worker holds the flushed chunk, so the count of what is left is settled.
    auto worker_holds_a_chunk = [this] {
      for (int i = 0; i < 2000 && queued.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    if (reason == "timed_out") {
      elapses = [worker_holds_a_chunk](std::chrono::milliseconds d) {
        if (d < DRAIN_MIN_LIMIT) return false;
        worker_holds_a_chunk();
        return true;
      };
    } else {
      elapses = [](std::chrono::milliseconds) { return false; };
    }
    auto session = start();
    play(std::chrono::milliseconds(3000));

    std::atomic<bool> ended{false};
    std::thread user;
    if (reason == "ended_by_user") {
      user = std::thread([&] {
        worker_holds_a_chunk();
        for (int i = 0; i < 2000 && !ended; ++i) {
          auto answer = session.shell->invoke("end_transcription_drain");
          if (answer && *answer == OrderedJson(true)) ended = true;
          else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    }
    auto stopped = stop(session);
    if (user.joinable()) user.join();
    ASSERT_TRUE(stopped) << stopped.error();
    if (reason == "ended_by_user") EXPECT_TRUE(ended.load());

    EXPECT_TRUE(worker_aborted.load());
    ASSERT_GT(queued.load(), 0u);
    EXPECT_EQ(completed.load(), 0u);
    EXPECT_EQ(payload_of(*session.shell, "recording-transcript-incomplete")["incompleteChunks"], queued.load());
    auto timeout = payload_of(*session.shell, "transcription-timeout-error");
    if (reason == "timed_out") {
      EXPECT_EQ(timeout["message"], drain_timeout_message(DRAIN_MIN_LIMIT));
    } else {
      EXPECT_TRUE(timeout.is_null());
    }
    ASSERT_EQ(finalized.size(), 1u);
    auto gaps = read_json(*finalized[0].folder / "metadata.json")["transcript_gaps"];
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0]["reason"], reason);
    EXPECT_EQ(finalized[0].status, "completed");
  }
}

// How the save went reaches "recording-stopped", the notice, the last progress line and the meeting row; a save
// past its limit is abandoned (its stuck ffmpeg killed) and never reaches phase 15.
TEST_F(StopRoadTest, SaveOutcomesReachTheEventTheNoticeAndTheRow) {
  const auto stuck = root / "stuck-ffmpeg";
  const auto pid_file = root / "stuck-ffmpeg.pid";
  // The pid reaches its file by a rename, so a file that exists holds the whole pid (a kill right after the
  // limit could otherwise find it created and still empty).
  std::ofstream(stuck) << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".part' && mv '" << pid_file.string()
                       << ".part' '" << pid_file.string() << "'\nexec sleep 120\n";
  std::filesystem::permissions(stuck, std::filesystem::perms::owner_all);

  struct Case {
    const char* name;
    bool auto_save;
    std::optional<SaveLossReport> report;
    bool stuck_save;
    const char* audio_save;
    std::optional<std::string> notice;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"audio saving off", false, std::nullopt, false, "off", std::nullopt, "completed"},
      {"saved whole", true, std::nullopt, false, "saved", std::nullopt, "completed"},
      {"saved with a loss", true, SaveLossReport{SaveLossEntry{3.0, 3.0}, std::nullopt}, false, "partial",
       "audio_saved_partially", "completed"},
      {"save past its limit", true, std::nullopt, true, "not_saved", "audio_not_saved", "interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto_save = c.auto_save;
    loss_report = c.report;
    fake_ffmpeg = c.stuck_save ? std::optional(stuck) : std::nullopt;
    // The limit passes once the save sits in its stuck ffmpeg.
    if (c.stuck_save) elapses = [pid_file](std::chrono::milliseconds d) {
      if (d != SAVE_LIMIT) return false;
      for (int i = 0; i < 6000 && !std::filesystem::exists(pid_file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
    };
    else elapses = nullptr;
    auto session = start();
    play(std::chrono::milliseconds(1000));
    auto stopped = stop(session);
    ASSERT_TRUE(stopped) << stopped.error();

    EXPECT_EQ(payload_of(*session.shell, "recording-stopped")["audio_save"], c.audio_save);
    EXPECT_EVENTS_MATCH_SCHEMAS(session.shell->events());
    auto raised = notices(*session.shell);
    if (c.notice) {
      ASSERT_EQ(raised.size(), 1u);
      EXPECT_EQ(raised[0]["code"], *c.notice);
    } else {
      EXPECT_TRUE(raised.empty());
    }
    EXPECT_EQ(final_progress_message(*session.shell), c.stuck_save
                                                          ? "Recording stopped. The audio file could not be saved."
                                                          : "Recording stopped successfully");
    ASSERT_EQ(finalized.size(), 1u);
    EXPECT_EQ(finalized[0].status, c.status);
    EXPECT_EQ(phase_mark(stop_phase::AudioFinalized) >= 0, !c.stuck_save);
    EXPECT_GE(phase_mark(stop_phase::StoppingFinished), 0);
    if (c.stuck_save) {
      std::ifstream in(pid_file);
      pid_t pid = 0;
      ASSERT_TRUE(in >> pid) << "the stuck ffmpeg never ran";
      bool gone = false;
      for (int i = 0; i < 1000 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(gone) << "the abandoned save left its ffmpeg running";
      EXPECT_NE(read_json(*finalized[0].folder / "metadata.json")["status"], "completed");
    }
  }
}

// A final save that fails says what the folder holds: no audio part at all, or parts the next launch rebuilds
// from (a saved checkpoint, the raw tracks), or parts left for the person when no rebuild runs.
TEST_F(StopRoadTest, AFailedSaveSaysWhatTheFolderHolds) {
  struct Case {
    const char* name;
    std::uint32_t encodes_that_work;
    bool raw_tracks;
    bool core_finalize;
    std::chrono::milliseconds recorded;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"nothing written", 0, false, true, std::chrono::milliseconds(1000),
       "Could not write to the recordings folder, so no audio was saved."},
      {"the raw tracks written", 0, true, true, std::chrono::milliseconds(1000),
       "Could not save the audio file. Corvane will rebuild it next time it opens."},
      {"a checkpoint saved", 1, false, true, std::chrono::milliseconds(31'000),
       "Could not save the audio file. Corvane will rebuild it next time it opens."},
      {"a checkpoint saved, no rebuild at launch", 1, false, false, std::chrono::milliseconds(31'000),
       "Could not save the audio file. The recorded parts are in the meeting folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    core_finalize = c.core_finalize;
    auto calls = std::make_shared<std::atomic<std::uint32_t>>(0);
    encode = [calls, works = c.encodes_that_work](std::span<const float>, std::uint32_t,
                                                  const std::filesystem::path& out,
                                                  const ffmpeg::RunLimits&) -> util::Status {
      if (calls->fetch_add(1) >= works) return util::fail("the encoder is broken");
      std::ofstream(out) << "checkpoint";
      return util::ok();
    };
    owner->set_flag_loader([raw = c.raw_tracks] {
      return std::vector<config::feature_flags::FlagEntry>{
          {config::feature_flags::FlagName::TruthWriter, raw, config::feature_flags::FlagSource::LocalFile}};
    });
    auto session = start();
    play(c.recorded);
    auto stopped = stop(session);
    ASSERT_TRUE(stopped) << stopped.error();
    auto raised = notices(*session.shell);
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised.back()["code"], "audio_not_saved");
    EXPECT_EQ(raised.back()["reason"], c.reason);
    EXPECT_EQ(payload_of(*session.shell, "recording-stopped")["audio_save"], "not_saved");
    ASSERT_EQ(finalized.size(), 1u);
    EXPECT_EQ(finalized[0].status, "interrupted");
  }
  encode = nullptr;
}

// The owner recording while no manager was ever published (and no meeting id minted).
void record_without_manager(SessionOwner& owner) {
  const auto now = std::chrono::steady_clock::now();
  owner.submit(command::Start{StartRequest{std::nullopt, "key-1", Origin::MainWindow}}, now);
  owner.submit(command::StartSucceeded{}, now);
  owner.cells().clear_active_meeting_id();
}

// Between taking the manager (phase 3) and releasing capture (phase 4) pause finds no manager; after phase 4 no
// recording.
TEST_F(StopRoadTest, PauseDuringTheStopIsRefusedWithTheTextOfItsStep) {
  auto shell = testing::session_shell();
  record_without_manager(*owner);
  EXPECT_EQ(pause_recording(*shell, *owner).error(), "No recording manager found");
  EXPECT_EQ(resume_recording(*shell, *owner).error(), "No recording manager found");
  owner->submit(command::Stop{Origin::MainWindow}, std::chrono::steady_clock::now());
  owner->submit(command::CaptureReleased{}, std::chrono::steady_clock::now());
  EXPECT_EQ(pause_recording(*shell, *owner).error(), "No recording is currently active");
}

// Live capture with an empty slot: the manager's phases stay unmarked, the drain still awaits the worker, and
// without a meeting id no row is touched while phase 18 is marked and "meetingId" is null.
TEST_F(StopRoadTest, EmptySlotStopSkipsTheCapturePhasesButDrainsAndHandsOver) {
  auto shell = testing::session_shell();
  // The process-wide marks still hold the last test's stop until this one marks its first phase: start clean, so
  // the finisher below waits for this stop's drain.
  stop_phase::mark(stop_phase::GuardAcquired);
  record_without_manager(*owner);
  auto task = std::make_shared<TranscriptionTask>();
  owner->install_transcription_task(task);
  // The worker ends once the drain waits for it; the recording state read meanwhile shows the stop.
  OrderedJson mid_stop;
  std::thread finisher([&] {
    if (!await_phase(stop_phase::DrainStarted)) return;
    mid_stop = recording_state_json(*owner, std::chrono::steady_clock::now());
    task->finish(util::ok());
  });
  StopRoad road(*owner, stop_services());
  StopServices facade_services;
  facade_services.stop_sequence = road.sequence();
  StopFacade facade(*owner, facade_services);
  auto stopped = testing::run_task<util::Result<OrderedJson>>(*shell, [&] { return facade.stop_recording_command(*shell); });
  finisher.join();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, OrderedJson({{"outcome", "stopped"}}));

  for (auto p : {stop_phase::MonitorStop, stop_phase::StreamsStopped, stop_phase::FlushAcked,
                 stop_phase::PipelineExited}) {
    EXPECT_EQ(phase_mark(p), -1) << int(p);
  }
  for (auto p : {stop_phase::DiarizationSealed, stop_phase::DrainStarted, stop_phase::DrainDone,
                 stop_phase::DbSeeded, stop_phase::StoppingFinished}) {
    EXPECT_GE(phase_mark(p), 0) << int(p);
  }
  EXPECT_TRUE(task->ended());
  EXPECT_FALSE(task->aborted());
  EXPECT_EQ(mid_stop["is_recording"], false);
  EXPECT_ANSWER_MATCHES_SCHEMA("get_recording_state", mid_stop);
  EXPECT_EQ(mid_stop["is_stopping"], true);
  EXPECT_EQ(mid_stop["is_active"], false);
  EXPECT_TRUE(mid_stop["recording_duration"].is_null());
  EXPECT_TRUE(finalized.empty());
  EXPECT_EQ(payload_of(*shell, "recording-stopping-finished"), OrderedJson({{"meetingId", nullptr}}));
  auto stopped_payload = payload_of(*shell, "recording-stopped");
  EXPECT_TRUE(stopped_payload["folder_path"].is_null());
  EXPECT_EQ(stopped_payload["audio_save"], "off");
}

// Without a snapshot the provider comes from the configuration: "parakeet" spares the Whisper model, anything
// else (a remote provider, no configuration, a failed or stuck read) unloads it.
TEST_F(StopRoadTest, UnloadFollowsTheConfiguredProvider) {
  using Read = util::Result<std::optional<std::string>>;
  struct Case {
    const char* name;
    std::function<shell::Task<Read>()> read;
    int whisper, parakeet;
  };
  auto answer = [](Read r) { return [r]() -> shell::Task<Read> { co_return r; }; };
  const std::vector<Case> cases = {
      {"parakeet", answer(std::optional<std::string>("parakeet")), 0, 1},
      {"remote", answer(std::optional<std::string>("groq")), 1, 0},
      {"no configuration", answer(std::optional<std::string>()), 1, 0},
      {"read error", answer(util::fail("database is locked")), 1, 0},
      {"stuck read", []() -> shell::Task<Read> {
         co_await shell::sleep_for(std::chrono::seconds(2));
         co_return std::optional<std::string>("parakeet");
       }, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    whisper_engine = std::make_shared<FakeEngine>("base");
    parakeet_engine = std::make_shared<FakeEngine>("tdt");
    // Only the stuck read sees its limit pass; the others answer before it.
    const bool stuck = std::string_view(c.name) == "stuck read";
    elapses = [stuck](std::chrono::milliseconds d) { return stuck && d == CONFIG_READ_LIMIT; };
    auto shell = testing::session_shell();
    record_without_manager(*owner);
    auto services = stop_services();
    services.configured_provider = [read = c.read](shell::Shell&) { return read(); };
    StopRoad road(*owner, services);
    StopServices facade_services;
    facade_services.stop_sequence = road.sequence();
    StopFacade facade(*owner, facade_services);
    auto stopped = testing::run_task<util::Result<OrderedJson>>(*shell, [&] { return facade.stop_recording_command(*shell); });
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(whisper_engine->unloads.load(), c.whisper);
    EXPECT_EQ(parakeet_engine->unloads.load(), c.parakeet);
  }
}

// An inference still running when the unload starts ends on a loaded model; the stop waits for the unload.
TEST_F(StopRoadTest, UnloadWaitsForTheRunningInference) {
  auto shell = testing::session_shell();
  record_without_manager(*owner);
  auto inference = whisper_engine->model_lock.try_read();
  ASSERT_TRUE(inference);
  StopRoad road(*owner, stop_services());
  StopServices facade_services;
  facade_services.stop_sequence = road.sequence();
  StopFacade facade(*owner, facade_services);
  auto stopping = std::async(std::launch::async, [&] {
    return testing::run_task<util::Result<OrderedJson>>(*shell, [&] { return facade.stop_recording_command(*shell); });
  });
  ASSERT_TRUE(await_phase(stop_phase::DrainDone));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(phase_mark(stop_phase::ModelUnloaded), -1) << "the stop went on before the unload";
  EXPECT_TRUE(whisper_engine->loaded.load()) << "the model went away under the inference";
  inference->release();
  auto stopped = stopping.get();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(whisper_engine->loaded.load());
  EXPECT_GE(phase_mark(stop_phase::ModelUnloaded), 0);
}

// Both tracks fail with PermissionDenied (the system one never delivered): one notice, and one automatic stop
// whose completion comes the facade's wait after the stop finished, however many auto-stops are asked for.
TEST_F(StopRoadTest, BothTracksFailingStopsTheRecordingOnce) {
  auto session = start();
  auto manager = owner->with_manager_slot([](const std::shared_ptr<RecordingManager>& m) { return m; });
  ASSERT_TRUE(manager);
  manager->state()->report_track_error(Track::System, AudioError::PermissionDenied);
  manager->state()->report_track_error(Track::Mic, AudioError::PermissionDenied);
  fatal_auto_stop(*session.shell, session.facade)();  // a second ask
  manager.reset();
  for (int i = 0; i < 4000 && payload_of(*session.shell, "recording-stop-complete").is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The second ask is told it is already stopping (its own "recording-stop-initiated" may come at any point).
  std::vector<std::string> seen;
  for (const auto& e : session.shell->events()) {
    std::string name = e.event;
    if (name == "recording-notice" && e.payload["code"] == "both_tracks_failed") name = "notice";
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      EXPECT_EQ(name, "recording-stop-initiated") << "twice";
      continue;
    }
    for (const char* wanted : {"notice", "recording-stop-initiated", "recording-stopping-started",
                               "recording-stopping-finished", "recording-stop-complete"}) {
      if (name == wanted) seen.push_back(name);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"notice", "recording-stop-initiated", "recording-stopping-started",
                                            "recording-stopping-finished", "recording-stop-complete"}));
  EXPECT_EQ(payload_of(*session.shell, "recording-stop-complete"), OrderedJson(true));
  EXPECT_EQ(completion_waits, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50)});
  EXPECT_FALSE(capture_live(owner->phase_word()));
}

// The live diarization recorder as the pipeline and the stop see it.
struct FakeLiveRecorder : pipeline::LiveDiarizationSender {
  std::atomic<std::uint64_t> chunks{0};
  std::mutex mutex;
  std::optional<std::filesystem::path> folder;
  std::vector<std::optional<std::filesystem::path>> seals;
  void try_send(AudioChunk) override { ++chunks; }
  void set_meeting_folder(std::filesystem::path f) override {
    std::lock_guard lock(mutex);
    folder = std::move(f);
  }
  void seal() override {
    std::lock_guard lock(mutex);
    seals.push_back(folder);
  }
};

TEST_F(StopRoadTest, TheLiveRecorderIsFedAndSealedUnderTheMeetingFolderAfterTheFlush) {
  auto recorder = std::make_shared<FakeLiveRecorder>();
  auto services = start_services();
  RecordingNeighbours n;
  n.diarization_enabled = []() -> util::Result<bool> { return true; };
  n.live_diarization = [recorder](shell::Shell&) -> util::Result<std::shared_ptr<pipeline::LiveDiarizationSender>> {
    return recorder;
  };
  services.neighbours = n;
  auto start = std::make_shared<StartRoad>(*owner, services);
  StopRoad road(*owner, stop_services());
  StopServices facade_services;
  facade_services.stop_sequence = road.sequence();
  StopFacade facade(*owner, facade_services);
  auto shell = testing::session_shell(root / "appdata", {start_recording_command(start)});
  ASSERT_TRUE(shell->invoke("start_recording", OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", "Plan"}}));
  play(std::chrono::milliseconds(2000));

  util::testing::LogCapture logs;
  auto stopped = testing::run_task<util::Result<OrderedJson>>(*shell, [&] { return facade.stop_recording_command(*shell); });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_GT(recorder->chunks.load(), 0u);
  ASSERT_EQ(finalized.size(), 1u);
  ASSERT_TRUE(finalized[0].folder);
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->seals, (std::vector<std::optional<std::filesystem::path>>{finalized[0].folder}));
  EXPECT_EQ(logs.count_containing("[diarization-staging] sealing live precompute recorder after pipeline flush"), 1u);
}

TEST(StopRoadUnitTest, TheLivePrecomputeGate) {
  struct Case {
    std::optional<std::string> value;
    bool saves, diarization, starts;
  };
  util::testing::ScopedEnv env;
  for (const auto& c : {Case{" TRUE ", true, true, false}, Case{"1", true, true, false}, Case{"true", true, true, false},
                        Case{"yes", true, true, true}, Case{"0", true, true, true}, Case{std::nullopt, true, true, true},
                        Case{"\xff", true, true, true}, Case{std::nullopt, false, true, false},
                        Case{std::nullopt, true, false, false}}) {
    if (c.value) {
      env.set(std::string(DISABLE_LIVE_PRECOMPUTE_ENV), *c.value);
    } else {
      env.unset(std::string(DISABLE_LIVE_PRECOMPUTE_ENV));
    }
    EXPECT_EQ(should_start_live_precompute(c.saves, c.diarization), c.starts)
        << c.value.value_or("unset") << " saves=" << c.saves << " diarization=" << c.diarization;
  }
}

TEST(StopRoadUnitTest, DeviceTypesOfTheMeetingEndedReport) {
  struct Case {
    std::string_view name, type;
  };
  for (auto c : {Case{"AirPods Max", "Bluetooth"}, Case{"Beats Studio", "Bluetooth"},
                 Case{"Sony WH-1000XM4 Headphones", "Bluetooth"}, Case{"BT Speaker", "Bluetooth"},
                 Case{"JBL WIRELESS", "Bluetooth"}, Case{"bluez_input.00_1B_66_AA_BB_CC.handsfree", "Bluetooth"},
                 Case{"Built-in Audio Analog Stereo", "Wired"}, Case{"BT-100", "Wired"},
                 Case{"USB Headset Mono", "Wired"}, Case{"", "Wired"}}) {
    EXPECT_EQ(classify_device_type(c.name), c.type) << c.name;
  }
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
