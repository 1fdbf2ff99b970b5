// The start road on the scripted host: the command, its events in order, the meeting row, metadata.json, the live
// transcript through the "transcript-update" listener (also after the manager left the slot), and the stop's two
// halves down to audio.mp4; and the refusals that must leave nothing running.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/recording/checkpoint_tools.h"
#include "audio/session/facade.h"
#include "audio/session/meeting_name.h"
#include "audio/session/start/start_road.h"
#include "audio/session/stop/stop_facade.h"
#include "audio/testing/fake_host.h"
#include "audio/tests/json_file_support.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "speech/batch/transcript_update.h"
#include "config/batch_audio_slot.h"
#include "util/json.h"

namespace corvane::audio::session {
namespace {

using audio::testing::FakeHost;
using audio::testing::FakeSource;
using audio::testing::read_json;
using util::OrderedJson;

// Holds what one insert_row call was given. The folder is relative to the recordings root, so a
// test joins it to `root` before it touches the disk.
struct Row {
  std::string id, title;
  std::optional<std::string> folder;
};

// Runs a StartRoad against a scripted host, with every outside service that services() sets
// answered from memory. The lambdas made in services() capture the fixture, so a road must not be
// used after it. A test that gets a recording going has to stop its capture and join `worker`
// before it ends: destroying a std::thread that is still joinable terminates the process.
class StartRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep two test processes, or two tests of one process,
    // from sharing a folder.
    root = std::filesystem::temp_directory_path() /
           ("start_road_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a folder left by an earlier run is cleared first.
    // MicrophoneOpenFailureLeavesNothingRunning lists what is in `root` and would count leftovers
    // as its own.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    host = testing::desk_host();
    owner = std::make_unique<SessionOwner>(true);
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // Builds services under which a start succeeds: microphone verified, auto-save on, system audio
  // granted. A test changes single members of the returned copy before it hands them to the road,
  // so each failure case differs from the good one only in what it sets.
  StartServices services() {
    StartServices s;
    s.verify_microphone = [] { return util::ok(); };
    // The result is a success that carries an empty pointer: the start is let through, and there
    // is no guard object to release afterwards.
    s.acquire_guard = []() -> util::Result<std::shared_ptr<void>> { return std::shared_ptr<void>(); };
    s.auto_save = [](shell::Shell&) { return true; };
    s.recordings_root = [this](shell::Shell&) { return root; };
    // Keeps the row instead of writing it to a database. The push is done under `mutex`, so the
    // insert may come from a thread other than the test's; the tests read `rows` once the start
    // has answered.
    s.insert_row = [this](shell::Shell&, const std::string& id, const std::string& title,
                          const std::optional<std::string>& folder) -> util::Status {
      std::lock_guard lock(mutex);
      rows.push_back({id, title, folder});
      return util::ok();
    };
    // Called when the road asks for the dependencies, not when services() runs, so it picks up
    // changes a test made to `host` in between.
    s.manager_deps = [this] { return testing::scripted_manager_deps(host); };
    s.system_audio_permission = [] { return capture::SystemAudioPermission::Granted; };
    // The faked live worker: one "transcript-update" per speech segment.
    s.start_worker = [this](shell::Shell& sh, AudioChunkReceiver receiver) {
      // The thread keeps a reference to the shell, so it must be joined while the test's shell
      // still lives. It ends when blocking_receive() comes back empty, which needs the capture
      // side to have finished; a join before the streams are stopped would wait on a channel that
      // is still open.
      worker = std::thread([&sh, receiver = std::move(receiver)]() mutable {
        // Numbers the updates from 0, which is why the saved transcript is searched for "seg_0".
        // Markers are passed over before the count goes up, so they leave no gap in the sequence.
        std::uint64_t seq = 0;
        while (auto chunk = receiver.blocking_receive()) {
          if (chunk->is_marker()) continue;
          (void)sh.emit("transcript-update", testing::fake_transcript_update(*chunk, seq++));
        }
      });
    };
    return s;
  }

  // Takes the running recording out of the slot and ends its capture and the faked worker.
  void end_started_recording() {
    // The order matters: stopping the streams ends the chunks, that lets the worker leave its
    // loop, and only then can the join return. The manager is dropped last. An ASSERT that fails
    // in here returns from this helper only, not from the calling test.
    auto manager = owner->take_manager();
    ASSERT_TRUE(manager);
    manager->stop_streams_and_force_flush();
    if (worker.joinable()) worker.join();
    manager.reset();
  }

  // Moves the host's clock in 20 ms steps, giving the track threads time to drain.
  void play(std::chrono::milliseconds total) {
    // The host's clock and the wall clock run apart: play(3000 ms) makes 150 steps with a sleep of
    // at least 2 ms each, so 3 s of audio take about 0.3 s of real time or somewhat more. A total
    // that is no multiple of 20 is rounded up to the next step.
    for (auto t = std::chrono::milliseconds(0); t < total; t += std::chrono::milliseconds(20)) {
      host->advance(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::filesystem::path root;
  // Shared with the manager dependencies made in services(), so a test can still ask the host
  // which streams were opened after the start has failed.
  std::shared_ptr<FakeHost> host;
  std::unique_ptr<SessionOwner> owner;
  std::mutex mutex;
  std::vector<Row> rows;
  // Set by the start_worker service. It stays empty when no start got that far, hence the
  // joinable() checks before each join.
  std::thread worker;
};

// Follows one recording from the command to the finished files. The first half looks at what the
// start left behind while capture is live; the second stops capture, waits for the transcript and
// saves, in that order.
TEST_F(StartRoadTest, CommandStartsRecordsAndSavesTheMeeting) {
  auto road = std::make_shared<StartRoad>(*owner, services());
  auto shell = testing::session_shell(root / "appdata", {start_recording_command(road)});
  // The slash, the colon and the question mark are there to tell title from folder: the row has to
  // keep the name as typed, while the folder built for it must be one that can be opened below
  // `root`.
  OrderedJson args = {{"micDeviceName", "Desk Mic"}, {"meetingName", "Q1/Q2: plan?"}};
  auto reply = shell->invoke("start_recording", args);
  ASSERT_TRUE(reply) << reply.error().dump();
  // A successful start answers JSON null; the meeting's id travels in the events instead.
  EXPECT_EQ(*reply, OrderedJson(nullptr));

  auto names = testing::event_names(*shell);
  std::vector<std::string> start_events;
  // Other events may fall in between, so only these three are picked out and compared. The
  // comparison still catches a wrong order and a repeated event.
  for (const auto& n : names)
    if (n == "recording-starting" || n == "meeting-created" || n == "recording-started") start_events.push_back(n);
  EXPECT_EQ(start_events, (std::vector<std::string>{"recording-starting", "meeting-created", "recording-started"}));
  OrderedJson started;
  for (const auto& e : shell->events())
    if (e.event == "recording-started") started = e.payload;
  EXPECT_EQ(started["workers"], 1);
  // The call named a microphone only; the system side is filled in from the host's default output.
  EXPECT_EQ(started["devices"], OrderedJson::array({"Desk Mic", "Default System Audio"}));
  // The id has to be the same in three places: the owner's cells, the "recording-started" payload
  // and the inserted row.
  auto id = owner->cells().active_meeting_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(started["meetingId"], *id);

  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, *id);
  EXPECT_EQ(rows[0].title, "Q1/Q2: plan?");
  ASSERT_TRUE(rows[0].folder);
  EXPECT_TRUE(std::filesystem::path(*rows[0].folder).is_relative());
  auto folder = root / *rows[0].folder;
  auto metadata = read_json(folder / "metadata.json");
  EXPECT_EQ(metadata["status"], "recording");
  auto snapshot = owner->start_snapshot();
  ASSERT_TRUE(snapshot);
  // Searches the whole dumped file for the session key, so the check does not depend on the field
  // that holds it.
  EXPECT_EQ(metadata.dump().find(snapshot->session_key) != std::string::npos, true);

  play(std::chrono::milliseconds(3000));
  auto manager = owner->take_manager();
  ASSERT_TRUE(manager);
  // One stream for the microphone and one for system audio. Both are still counted here because
  // take_manager() hands the manager over without stopping anything.
  EXPECT_EQ(manager->active_streams(), 2u);
  // Has to come before the join below: the worker leaves its loop only when its channel ends.
  manager->stop_streams_and_force_flush();
  // The worker ends with the transcription channel; its last updates arrive after the manager left the slot.
  if (worker.joinable()) worker.join();
  shell->runtime().spawn_blocking_detached([] {});
  // Waits up to 200 × 10 ms = 2 s for the file. Running out of time is no failure by itself; the
  // read further down is what would show that it is absent. The extra 100 ms give updates that
  // came after the file first appeared time to be written.
  for (int i = 0; i < 200 && !std::filesystem::exists(folder / "transcripts.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The second half of the stop. Capture has ended by now, and the checks after it expect the
  // mixed file, one file per track and a metadata status that went from "recording" to
  // "completed".
  auto saved = manager->save_recording_only();
  EXPECT_TRUE(saved) << saved.error();
  auto transcripts = read_json(folder / "transcripts.json").dump();
  EXPECT_NE(transcripts.find("seg_0"), std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(folder / "audio.mp4"));
  auto secs = recording::mp4_duration_secs(folder / "audio.mp4");
  ASSERT_TRUE(secs);
  // The scripted host's clock ran 3 s of audio in a fraction of that wall time, so the file is judged against
  // the audio played rather than the wall-clock active duration.
  ASSERT_TRUE(manager->state()->active_duration_at_stop());
  // Accepts 2 s to 4 s for the 3000 ms played. The tolerance leaves room for audio lost or added
  // at the edges, yet an empty or doubled file still fails.
  EXPECT_NEAR(*secs, 3.0, 1.0);
  EXPECT_TRUE(std::filesystem::exists(folder / "audio_mic.mp4"));
  EXPECT_TRUE(std::filesystem::exists(folder / "audio_system.mp4"));
  EXPECT_EQ(read_json(folder / "metadata.json")["status"], "completed");
  auto after = testing::event_names(*shell);
  EXPECT_EQ(std::count(after.begin(), after.end(), "recording-saved"), 1);
  manager.reset();
}

TEST_F(StartRoadTest, ModelCheckFailureOpensNothingAndReportsTheStart) {
  // Only the model check is replaced, so everything else would have let the start through and the
  // failure can come from nowhere else.
  auto s = services();
  s.validate_model = [](shell::Shell&, const TranscriptSettings&, bool) -> shell::Task<util::Status> {
    co_return util::fail("Groq API key is required");
  };
  auto road = std::make_shared<StartRoad>(*owner, std::move(s));
  auto shell = testing::session_shell(root / "appdata", {start_recording_command(road)});
  auto reply = shell->invoke("start_recording", OrderedJson::object());
  ASSERT_FALSE(reply);
  // The command's reply puts "Failed to start recording: " before the reason, while the events
  // below carry the reason without that prefix or with a text of their own.
  EXPECT_EQ(reply.error(), OrderedJson("Failed to start recording: Groq API key is required"));
  auto names = testing::event_names(*shell);
  // The check comes before the start is announced: a page that never heard "recording-starting"
  // has nothing to take back.
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording-starting"), 0);
  for (const auto& e : shell->events()) {
    if (e.event == "transcription-error") {
      EXPECT_EQ(e.payload["userMessage"], "Recording cannot start: Groq API key is required");
      EXPECT_EQ(e.payload["actionable"], true);
    }
    if (e.event == "recording-error") {
      EXPECT_EQ(e.payload["message"], "Groq API key is required");
      // The error names a meeting although none was created, so the id is already minted when the
      // model is checked. The owner's own cell is empty again by the time the command has
      // answered.
      EXPECT_TRUE(e.payload["meetingId"].is_string());
    }
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording-error"), 1);
  // A failed start must leave the owner free for the next one: no start in progress, no active
  // meeting and no microphone stream ever opened on the host.
  EXPECT_FALSE(is_recording_or_starting(*owner));
  EXPECT_FALSE(owner->cells().active_meeting_id());
  EXPECT_EQ(host->stream("mic"), nullptr);
}

TEST_F(StartRoadTest, SmartModeWithoutMicrophoneFailsWithItsText) {
  // The call names no device and the host now has no default input, so there is nothing left to
  // fall back on.
  host->set_default_input(std::nullopt);
  auto road = std::make_shared<StartRoad>(*owner, services());
  auto shell = testing::session_shell(root / "appdata", {start_recording_command(road)});
  auto reply = shell->invoke("start_recording", OrderedJson::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), OrderedJson("Failed to start recording: No microphone device available for recording"));
  EXPECT_FALSE(is_recording_or_starting(*owner));
  EXPECT_FALSE(owner->take_manager());
}

// A named start whose microphone cannot open: the system stream is never tried, "recording-error" carries the
// minted id and the first line of the failure, and the owner is back at rest with nothing left open.
TEST_F(StartRoadTest, MicrophoneOpenFailureLeavesNothingRunning) {
  // The error text has two lines on purpose: the event and the owner's last error may show only
  // the first, which the checks below compare through first_line().
  host->add_device({.id = "busy", .name = "Busy Mic", .input = true, .output = false,
                    .config = {1, 48000, capture::SampleFormat::F32, 480},
                    .build_error = "Device or resource busy\nthe second line of the host's text"});
  std::optional<std::string> minted;
  // Keeps the registry past the manager's life. The failed start gives the manager up, and the
  // test still has to ask whether a resource stayed open.
  std::optional<capture::ResourceRegistry> registry;
  auto s = services();
  // This hook runs in the middle of the start, when the meeting id is already set. The failure
  // clears that id, so here is the moment to note it for comparison with the event.
  s.prepare_manager = [&](RecordingManager& m) {
    minted = owner->cells().active_meeting_id();
    registry = m.registry();
  };
  auto road = std::make_shared<StartRoad>(*owner, std::move(s));
  auto shell = testing::session_shell(root / "appdata", {start_recording_command(road)});
  auto reply = shell->invoke("start_recording", OrderedJson{{"micDeviceName", "Busy Mic"}, {"meetingName", "Standup"}});
  ASSERT_FALSE(reply);
  auto text = reply.error().get<std::string>();
  EXPECT_TRUE(text.starts_with("Failed to start recording: ")) << text;
  // The search begins at position 1, past the prefix just checked, so a second hit would mean that
  // two layers had each put the prefix on.
  EXPECT_EQ(text.find("Failed to start recording: ", 1), std::string::npos) << text;
  ASSERT_TRUE(minted);
  std::vector<OrderedJson> errors;
  for (const auto& e : shell->events())
    if (e.event == "recording-error") errors.push_back(e.payload);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["meetingId"], *minted);
  // Here the event's message has the prefix too, as it equals the first line of the whole reply.
  // With a failed model check the event carries the bare reason.
  EXPECT_EQ(errors[0]["message"], first_line(text));
  EXPECT_EQ(errors[0]["message"].get<std::string>().find('\n'), std::string::npos);
  EXPECT_EQ(owner->last_start_error(), first_line(text));

  EXPECT_EQ(host->stream("tap"), nullptr);
  ASSERT_TRUE(registry);
  EXPECT_TRUE(registry->live().empty());
  EXPECT_EQ(owner->phase_at(std::chrono::steady_clock::now()), PhaseCode::Idle);
  EXPECT_FALSE(owner->cells().active_meeting_id());
  EXPECT_FALSE(owner->take_manager());
  // The row is inserted only once capture could be opened; a start that fails before that leaves
  // no meeting in the list.
  EXPECT_TRUE(rows.empty());

  // The folder the start made is gone, so the retry gets the name itself.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    // "appdata" belongs to the shell and not to the recording, so it may stay.
    if (entry.path().filename() != "appdata") left.push_back(entry.path().filename());
  }
  // The streamed part is evaluated only when the expectation fails, that is when `left` has an
  // entry, so front() is not called on an empty vector.
  EXPECT_TRUE(left.empty()) << left.front();
  auto retry = shell->invoke("start_recording", OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", "Standup"}});
  ASSERT_TRUE(retry) << retry.error().dump();
  // The retry goes through the same road and owner. Exactly one row shows that the failed attempt
  // added none.
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].folder);
  EXPECT_TRUE(rows[0].folder->starts_with("Standup_")) << *rows[0].folder;
  end_started_recording();
}

// A start whose speech detector cannot be made (its model is missing): the page hears that the recording has no
// live transcript before it hears the start, and the recording records and saves its audio as any other.
TEST_F(StartRoadTest, SpeechDetectorThatCannotStartIsNoticedAndTheRecordingGoesOn) {
  auto s = services();
  s.manager_deps = [this] {
    auto d = testing::scripted_manager_deps(host);
    auto missing = [](const pipeline::VadRunnerSettings&) -> util::Result<std::unique_ptr<pipeline::VadRunner>> {
      return util::fail("Silero VAD model not found: /nowhere/silero_vad_v5.onnx");
    };
    // Both ways to a detector are made to fail. Replacing just one would leave the scripted
    // dependency in place on the other.
    d.pipeline_seams.vad_creator = pipeline::vad_creator(missing);
    d.pipeline_seams.channel_runner_factory = missing;
    return d;
  };
  auto road = std::make_shared<StartRoad>(*owner, std::move(s));
  auto shell = testing::session_shell(root / "appdata", {start_recording_command(road)});
  auto reply = shell->invoke("start_recording", OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", "Quiet"}});
  ASSERT_TRUE(reply) << reply.error().dump();

  play(std::chrono::milliseconds(2000));
  auto manager = owner->take_manager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->active_streams(), 2u);
  manager->stop_streams_and_force_flush();
  if (worker.joinable()) worker.join();
  auto saved = manager->save_recording_only();
  EXPECT_TRUE(saved) << saved.error();
  manager.reset();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].folder);
  const auto folder = root / *rows[0].folder;
  auto secs = recording::mp4_duration_secs(folder / "audio.mp4");
  ASSERT_TRUE(secs);
  // Accepts 1 s to 3 s for the 2000 ms played.
  EXPECT_NEAR(*secs, 2.0, 1.0);
  EXPECT_EQ(read_json(folder / "metadata.json")["status"], "completed");

  std::vector<std::string> order;
  std::vector<OrderedJson> notices;
  for (const auto& e : shell->events()) {
    if (e.event == "recording-notice") notices.push_back(e.payload);
    if (e.event == "recording-notice" || e.event == "recording-started") order.push_back(e.event);
  }
  // The list is read after the save, so the exact match also says that no second notice followed
  // during the recording or the stop.
  EXPECT_EQ(order, (std::vector<std::string>{"recording-notice", "recording-started"}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["code"], "live_transcription_off");
  EXPECT_EQ(notices[0]["severity"], "warn");
  EXPECT_EQ(notices[0]["track"], OrderedJson(nullptr));
  // `reason` is the sentence meant for the user; the technical cause, here the missing model, is
  // kept apart in `detail`.
  EXPECT_EQ(notices[0]["reason"], "The speech detector could not start. Recording continues.");
  EXPECT_NE(notices[0]["detail"].get<std::string>().find("Silero VAD model not found"), std::string::npos)
      << notices[0]["detail"].dump();
}

// A paused import that has not let go of the speech engine yet, until `parked` is set.
class PausedImport final : public config::IdleBatchAudioEnvironment {
 public:
  // Set by the test while the waiting start reads it through import_flags(), hence atomic.
  std::atomic<bool> parked{false};
  // Counts how often the flags were asked for, which tells the test that the start is waiting. It
  // is mutable because import_flags() is const.
  mutable std::atomic<int> polls{0};
  config::BatchJobFlags import_flags() const override {
    ++polls;
    return {.in_progress = true, .cancelled = false, .paused = true, .parked = parked.load()};
  }
};

// A start waiting for a batch job to let go of the engine has not reached the session owner yet; a stop sent
// meanwhile is a stop during a start, never one with nothing to stop while the start runs on.
TEST_F(StartRoadTest, StopWhileTheStartWaitsForTheEngineAnswersStartInProgress) {
  auto import = std::make_shared<PausedImport>();
  // Replaces the environment for the whole process, so it has to be taken out again before another
  // test runs. The guard below does that in its destructor, also when an ASSERT returns early.
  config::install_batch_audio_environment(import);
  struct Uninstall {
    std::shared_ptr<PausedImport> import;
    ~Uninstall() {
      import->parked = true;
      config::install_batch_audio_environment(nullptr);
    }
  } uninstall{import};
  auto road = std::make_shared<StartRoad>(*owner, services());
  // The services are empty: this stop has to be answered before a stop sequence would be needed.
  StopFacade facade(*owner, StopServices{});
  auto shell = testing::session_shell(root / "appdata", {start_recording_command(road)});
  // Runs the start in the background. A plain invoke() would not return until the engine is free,
  // and only this test can free it.
  auto started = shell->invoke_async("start_recording", OrderedJson::object());
  // One poll could be a start that is just passing by; the second proves that it found the engine
  // taken and came back to look again. The wait is at most 400 × 5 ms = 2 s.
  for (int i = 0; i < 400 && import->polls.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(import->polls.load(), 2);

  auto stopped = testing::run_task<util::Result<OrderedJson>>(*shell, [&] { return facade.stop_recording_command(*shell); });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, OrderedJson({{"outcome", "no_op"}, {"reason", "start_in_progress"}}));
  auto names = testing::event_names(*shell);
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording-stop-noop"), 1);

  import->parked = true;
  auto reply = started.get();
  ASSERT_TRUE(reply) << reply.error().dump();
  // The mark of a waiting start must be gone once the start has answered, or later stops would
  // still be told that a start is in progress.
  EXPECT_FALSE(owner->start_call_pending());
  end_started_recording();
}

// Reports every path as an internal volume, so the test does not depend on the disk that the
// temporary folder lies on.
class ProbeOf final : public recording::VolumeProbe {
 public:
  recording::VolumeKind kind(const std::filesystem::path&) override { return recording::VolumeKind::Internal; }
};

// The steps of the start's completion that reach outside: the raw backup started from the snapshot's flag, the
// detection origin, the job pause watcher, the display title of the row, the tray, the diarization switch of the
// snapshot, the system-audio notice of a denying preflight, and the automatic stop that arrived during the start,
// replayed once capture is live.
TEST_F(StartRoadTest, CompletionReachesTheNeighboursAndReplaysAnAutoStop) {
  // Turns the raw backup on through the flag loader. The start puts the flag into its snapshot,
  // and the truth session file checked below exists because of it.
  owner->set_flag_loader([] {
    return std::vector<config::feature_flags::FlagEntry>{
        {config::feature_flags::FlagName::TruthWriter, true, config::feature_flags::FlagSource::LocalFile}};
  });
  // Atomic because the hooks may run on the shell's threads while the test polls the counts.
  std::atomic<int> trays{0}, watchers{0}, replays{0};
  RecordingNeighbours n;
  n.diarization_enabled = []() -> util::Result<bool> { return true; };
  // Generation 7 is the one the call names below; only because the two match is "Video Call" bound
  // as the origin.
  n.detection = [](shell::Shell&) { return std::optional<DetectionView>(DetectionView{"Video Call", 7}); };
  n.start_recording_pause_watcher = [&](shell::Shell&) { return ++watchers, true; };
  n.update_tray_menu = [&](shell::Shell&) { ++trays; };
  n.display_title = [](std::string_view name) { return std::optional<std::string>("Title of " + std::string(name)); };
  auto s = services();
  s.neighbours = n;
  s.volume_probe = std::make_shared<ProbeOf>();
  s.system_audio_permission = [] { return capture::SystemAudioPermission::Denied; };
  // Stands in for the real stop and only counts. The recording therefore goes on after the replay,
  // and the test has to end it itself.
  s.reissue_auto_stop = [&](shell::Shell&) -> shell::Task<void> {
    ++replays;
    co_return;
  };
  // A stop from meeting detection while the start runs is refused and remembered.
  s.prepare_manager = [this](RecordingManager&) {
    (void)owner->submit(command::Stop{Origin::Detection}, std::chrono::steady_clock::now());
  };
  auto road = std::make_shared<StartRoad>(*owner, std::move(s));
  // No command is registered: the road is called directly, with a StartCall that carries the
  // detection generation.
  auto shell = testing::session_shell(root / "appdata");
  StartCall call;
  call.meeting_name = "Retro";
  call.detection_generation = 7;
  auto started = testing::run_task<util::Status>(*shell, [&] { return road->start(*shell, call); });
  ASSERT_TRUE(started) << started.error();

  EXPECT_EQ(owner->cells().detection_origin(), std::optional<std::string>("Video Call"));
  EXPECT_EQ(watchers.load(), 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "Title of Retro");
  ASSERT_TRUE(rows[0].folder);
  EXPECT_TRUE(std::filesystem::exists(root / *rows[0].folder / recording::TRUTH_SESSION_FILE));
  ASSERT_TRUE(owner->start_snapshot());
  EXPECT_TRUE(owner->start_snapshot()->diarization_enabled);
  // decode_options is a std::any. The pointer form of any_cast gives null for another type instead
  // of throwing, so it is checked before it is read.
  const auto* decode = std::any_cast<DecodeOptions>(&owner->start_snapshot()->decode_options);
  ASSERT_NE(decode, nullptr);
  EXPECT_EQ(decode->provider, "localWhisper");  // no database: the start's default
  EXPECT_TRUE(decode->diarization);
  EXPECT_FALSE(decode->language.empty());
  // The tray update and the replay may come after the start has answered, so the test waits up to
  // 200 × 5 ms = 1 s for both. The exact counts that follow then catch a missing call as well as a
  // double one seen by then.
  for (int i = 0; i < 200 && (trays.load() == 0 || replays.load() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(trays.load(), 1);
  EXPECT_EQ(replays.load(), 1);
  auto denied = [&] {
    for (const auto& e : shell->events())
      if (e.event == "recording-notice" && e.payload["code"] == SYSTEM_AUDIO_DENIED) return true;
    return false;
  };
  // The notice of the denied permission may also trail the reply. The start itself succeeds:
  // denied system audio is reported, not treated as a failure.
  for (int i = 0; i < 200 && !denied(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(denied());

  auto manager = owner->take_manager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->state()->get_settings_snapshot()->diarization_enabled, true);
  manager->stop_streams_and_force_flush();
  if (worker.joinable()) worker.join();
  manager.reset();
}

TEST(StartSupportTest, DetectionOriginNeedsTheCurrentGeneration) {
  auto shell = testing::session_shell();
  struct Case {
    const char* name;
    std::optional<DetectionView> view;
    std::optional<std::uint64_t> generation;
    std::optional<std::string> bound;
  };
  // The origin is bound only when both generations are present and equal: 7 against 7 binds, while
  // 7 against 6, or a number against none, does not.
  const std::vector<Case> cases = {
      {"the current prompt", DetectionView{"Video Call", 7}, 7, "Video Call"},
      {"an older prompt", DetectionView{"Video Call", 7}, 6, std::nullopt},
      {"a manual start", DetectionView{"Video Call", 7}, std::nullopt, std::nullopt},
      {"detection without a generation", DetectionView{"Video Call", std::nullopt}, 7, std::nullopt},
      {"no detection", std::nullopt, 7, std::nullopt},
  };
  for (const auto& c : cases) {
    Cells cells;
    // Starts from an old value, so the cases that bind nothing must also clear the cell. An origin
    // left from an earlier recording would otherwise be credited to this one.
    cells.bind_detection_origin("left over");
    RecordingNeighbours n;
    n.detection = [&c](shell::Shell&) { return c.view; };
    EXPECT_EQ(bind_detection_origin(*shell, n, cells, c.generation), c.bound) << c.name;
    EXPECT_EQ(cells.detection_origin(), c.bound) << c.name;
  }
}

TEST(StartSupportTest, NamedDevicesResolveToTheHostsOwnOrTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> mic, system;
    bool default_input, default_output;
    std::optional<std::string> want_mic, want_system;
  };
  // A microphone name counts only if the host has an input of that name; otherwise the default
  // input is taken, and with no default there is no microphone. The system side follows the
  // default output whatever name is given.
  const std::vector<Case> cases = {
      {"the named microphone", "Desk Mic", std::nullopt, true, true, "Desk Mic", "Default System Audio"},
      {"a misspelled name: the default input", "Desk Mik", std::nullopt, true, true, "Desk Mic",
       "Default System Audio"},
      {"an output is no microphone", "Default System Audio", std::nullopt, true, true, "Desk Mic",
       "Default System Audio"},
      {"a misspelled name and no default input", "Desk Mik", std::nullopt, false, true, std::nullopt,
       "Default System Audio"},
      {"a named system device is ignored", std::nullopt, "HDMI Out", true, true, "Desk Mic", "Default System Audio"},
      {"no default output: no system audio", "Desk Mic", std::nullopt, true, false, "Desk Mic", std::nullopt},
  };
  for (const auto& c : cases) {
    auto host = testing::desk_host();
    if (!c.default_input) host->set_default_input(std::nullopt);
    if (!c.default_output) host->set_default_output(std::nullopt);
    auto got = resolve_named_devices(*host, DeviceChoice{c.mic, c.system});
    // The name is wrapped in an optional so that a missing device compares equal to a case that
    // wants none.
    EXPECT_EQ(got.microphone ? std::optional(got.microphone->name) : std::nullopt, c.want_mic) << c.name;
    EXPECT_EQ(got.system ? std::optional(got.system->name) : std::nullopt, c.want_system) << c.name;
    if (got.microphone) EXPECT_EQ(got.microphone->device_type, devices::DeviceType::Input) << c.name;
    if (got.system) EXPECT_EQ(got.system->device_type, devices::DeviceType::Output) << c.name;
  }
}

TEST(StartSupportTest, FirstLineAndSegmentsFromUpdates) {
  // The carriage return goes with the line break, so text with Windows line ends leaves no stray
  // character.
  EXPECT_EQ(first_line("one\r\ntwo"), "one");
  EXPECT_EQ(first_line(""), "");
  speech::batch::TranscriptUpdate u;
  u.text = "hi";
  u.sequence_id = 7;
  u.timestamp = "09:00:01";
  // The update goes through its JSON form, the shape in which a listener gets it. Sequence number
  // 7 becomes the id "seg_7", and a payload that is no such object gives no segment.
  auto seg = segment_from_update(speech::batch::to_json(u), std::chrono::system_clock::now());
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->id, "seg_7");
  EXPECT_EQ(seg->display_time, "09:00:01");
  EXPECT_FALSE(segment_from_update(OrderedJson("nope"), std::chrono::system_clock::now()));
}

TEST(StartSupportTest, MeetingNamesLoseControlCharactersAndAreCutOnACharacter) {
  auto repeat = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  // The limit is 500 characters, not bytes: 500 four-byte characters are 2000 bytes and stay
  // whole. Control characters go first, so 10 tabs and 505 letters leave 500 letters. The string
  // with an embedded zero is built with its length, 9, since the zero would otherwise end it. A
  // byte that is not valid UTF-8 becomes U+FFFD.
  struct Case {
    std::string given, kept;
  } cases[] = {
      {"Weekly sync", "Weekly sync"},
      {std::string("a\0b\tc\r\nd\x7f", 9) + "e\u0085f\u009f", "abcdef"},
      {repeat("\U0001F600", 500), repeat("\U0001F600", 500)},  // 500 four-byte characters stay
      {repeat("\U0001F600", 501), repeat("\U0001F600", 500)},
      {repeat("\t", 10) + repeat("x", 505), repeat("x", 500)},  // dropped characters do not count
      {"bad \xff byte", "bad \uFFFD byte"},
      {"", ""},
  };
  // Names a failing case by its length, as the text itself may hold control characters or broken
  // bytes.
  for (const auto& c : cases) EXPECT_EQ(clean_meeting_name(c.given), c.kept) << c.given.size();
}

}  // namespace
}  // namespace corvane::audio::session
