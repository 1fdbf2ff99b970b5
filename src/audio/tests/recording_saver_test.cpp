// The recording saver end to end on a real folder: real ffmpeg checkpoints and joins, the completed metadata that
// keeps a tombstone written while recording, "recording-saved", transcripts-only saves, the once-only
// "audio_save_failing" notice, the free-space probe, an unpreparable folder and an abandoned save.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "audio/recording/checkpoint_tools.h"
#include "audio/recording/metadata_writer.h"
#include "audio/recording/audio_recovery.h"
#include "audio/recording/recording_saver.h"
#include "audio/recording/truth_render.h"
#include "audio/recording/truth_session.h"
#include "audio/session/facade.h"
#include "audio/session/notices.h"
#include "audio/session/start/start_road.h"
#include "audio/session/start/start_settings.h"
#include "audio/session/stop/held_finish.h"
#include "audio/session/stop/stop_road.h"
#include "audio/testing/crash_child.h"
#include "audio/tests/cutting_ffmpeg.h"
#include "audio/tests/json_file_support.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "audio/tests/small_disk.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"
#include "shell/runtime.h"

namespace corvane::audio::recording {
namespace {
namespace fs = std::filesystem;
using audio::testing::read_json;
using session::AudioChunk;
using util::OrderedJson;

struct Emitted {
  std::string event;
  OrderedJson payload;
};

class CapturingEmitter final : public shell::EventEmitter {
 public:
  util::Status emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(event), payload});
    return util::ok();
  }
  util::Status emit_to(std::string_view, std::string_view event, const OrderedJson& payload) override {
    return emit(event, payload);
  }
  std::vector<Emitted> named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<Emitted> out;
    for (const auto& e : events)
      if (e.event == name) out.push_back(e);
    return out;
  }
  std::mutex mutex;
  std::vector<Emitted> events;
};

AudioChunk tone_chunk(std::size_t samples, std::size_t offset) {
  AudioChunk chunk;
  chunk.data.resize(samples);
  for (std::size_t i = 0; i < samples; ++i)
    chunk.data[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(offset + i) / 16000.0));
  chunk.timestamp = static_cast<double>(offset) / 16000.0;
  return chunk;
}

// Sends `seconds` of tone in 100 ms chunks.
void feed(const session::AudioChunkSender& sender, double seconds) {
  const auto total = static_cast<std::size_t>(seconds * 16000.0);
  for (std::size_t at = 0; at < total; at += 1600) ASSERT_TRUE(sender.send(tone_chunk(1600, at)));
}

class RecordingSaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-saver-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root); }

  std::unique_ptr<RecordingSaver> make(std::optional<std::string> name = "Weekly sync") {
    auto saver = std::make_unique<RecordingSaver>(&runtime);
    saver->set_meeting_name(std::move(name));
    saver->set_recordings_root(root);
    saver->set_meeting_id("m-1");
    saver->set_notice_emitter([this](const session::RecordingNotice& n) {
      std::lock_guard lock(mutex);
      notices.emplace_back(n.code);
    });
    return saver;
  }
  std::size_t count_notices(std::string_view code) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(notices.begin(), notices.end(), std::string(code)));
  }

  fs::path root;
  shell::Runtime runtime{2, 4};
  CapturingEmitter app;
  std::mutex mutex;
  std::vector<std::string> notices;
};

TEST_F(RecordingSaverTest, SixtyFiveSecondsSaveEveryFileAndKeepTheTombstone) {
  auto saver = make();
  std::atomic<int> probes{0};
  saver->set_free_space_probe([&probes](const fs::path&) -> std::optional<std::uint64_t> {
    ++probes;
    return 400'000'000;  // under the low-disk mark: one "disk_low"
  });
  auto mixed = saver->start_accumulation(true);
  auto channels = saver->start_channel_accumulation();
  ASSERT_TRUE(channels.mic);
  ASSERT_TRUE(channels.system);
  ASSERT_TRUE(saver->meeting_folder());
  const fs::path folder = *saver->meeting_folder();
  feed(mixed, 65.0);
  feed(*channels.mic, 65.0);
  // The meeting is deleted while it records: its tombstone must survive the completed write.
  ASSERT_TRUE(metadata_writer::write_tombstone(folder, "2025-01-02T03:04:05+00:00"));
  mixed.reset();
  channels = {};

  auto saved = saver->stop_and_save(&app, 65.0);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(*saved);
  EXPECT_EQ(**saved, folder / "audio.mp4");
  auto secs = mp4_duration_secs(folder / "audio.mp4");
  ASSERT_TRUE(secs);
  EXPECT_NEAR(*secs, 65.0, 1.0);
  EXPECT_TRUE(fs::exists(folder / "audio_mic.mp4"));
  EXPECT_FALSE(fs::exists(folder / "audio_system.mp4"));  // nothing captured on that channel

  auto metadata = read_json(folder / "metadata.json");
  EXPECT_EQ(metadata["status"], "completed");
  EXPECT_EQ(metadata["audio_mic_file"], "audio_mic.mp4");
  EXPECT_FALSE(metadata.contains("audio_system_file"));
  EXPECT_EQ(metadata["duration_seconds"], 65.0);
  EXPECT_EQ(metadata["deleted_at"], "2025-01-02T03:04:05+00:00");
  ASSERT_TRUE(metadata["completed_at"].is_string());
  EXPECT_NE(metadata["completed_at"].get<std::string>().find("+00:00"), std::string::npos);

  auto events = app.named(RECORDING_SAVED_EVENT);
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = events[0].payload.begin(); it != events[0].payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_file", "meeting_folder", "meeting_name", "transcript_file"}));
  EXPECT_EQ(events[0].payload["audio_file"], (folder / "audio.mp4").string());
  EXPECT_EQ(events[0].payload["meeting_name"], "Weekly sync");
  EXPECT_EQ(events[0].payload["transcript_file"], (folder / "transcripts.json").string());

  EXPECT_EQ(probes.load(), 1);  // once per 60 s while chunks flow (they came in far faster here)
  EXPECT_EQ(count_notices("disk_low"), 1u);
  EXPECT_EQ(count_notices(SAVE_FAILING_CODE), 0u);
}

// The stop's last checkpoint comes out cut by a full disk while ffmpeg exits 0: the stop fails and holds the audio,
// a held save that comes out cut fails again and still holds it, and the one after writes the whole meeting.
TEST_F(RecordingSaverTest, AHeldSaveWhoseFileComesOutCutFailsAndIsRetried) {
  util::testing::TempDir tools_dir("cz-cutting");
  auto saver = make();
  saver->set_tools({.ffmpeg = audio::testing::cutting_ffmpeg(tools_dir.path())});
  auto mixed = saver->start_accumulation(true);
  ASSERT_TRUE(saver->meeting_folder());
  const fs::path folder = *saver->meeting_folder();
  feed(mixed, 10.0);
  mixed.reset();
  util::testing::write_file(tools_dir / "cut-encode", "");
  auto stopped = saver->stop_and_save(&app, 10.0);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().starts_with("Failed to finalize audio: ")) << stopped.error();
  EXPECT_NE(stopped.error().find("has no readable length"), std::string::npos) << stopped.error();
  EXPECT_TRUE(saver->final_audio_held());
  auto again = saver->retry_final_save(&app);
  ASSERT_FALSE(again);
  EXPECT_TRUE(saver->final_audio_held());
  EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
  EXPECT_EQ(read_json(folder / "metadata.json")["status"], "recording");
  EXPECT_TRUE(app.named(std::string(RECORDING_SAVED_EVENT)).empty());
  fs::remove(tools_dir / "cut-encode");
  auto saved = saver->retry_final_save(&app);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_NEAR(mp4_duration_secs(folder / "audio.mp4").value_or(0), 10.0, 0.2);
  EXPECT_EQ(read_json(folder / "metadata.json")["status"], "completed");
  EXPECT_EQ(app.named(std::string(RECORDING_SAVED_EVENT)).size(), 1u);
}

// A held save whose recording raised no notice of its own (nothing failed before the stop, and the stop's
// notice was not raised): the quit guard hears how much of it is only in memory, and once it is written the
// window gets the waiting notice's withdrawal and no withdrawal of a notice it never got.
TEST_F(RecordingSaverTest, AHeldSaveTakesBackNoNoticeItNeverRaised) {
  util::testing::TempDir tools_dir("cz-cutting");
  auto saver = make();
  saver->set_tools({.ffmpeg = audio::testing::cutting_ffmpeg(tools_dir.path())});
  auto mixed = saver->start_accumulation(true);
  ASSERT_TRUE(saver->meeting_folder());
  const fs::path folder = *saver->meeting_folder();
  feed(mixed, 10.0);
  mixed.reset();
  util::testing::write_file(tools_dir / "cut-encode", "");
  ASSERT_FALSE(saver->stop_and_save(&app, 10.0));
  ASSERT_TRUE(saver->final_audio_held());
  EXPECT_FALSE(saver->save_failing_raised());

  auto shell = audio::testing::session_shell();
  session::StopFinalization f;
  f.meeting_id = "m-1";
  f.folder = folder;
  f.status = "interrupted";
  session::HeldFinishServices services;
  services.interval = std::chrono::milliseconds(50);
  services.wait = [](std::chrono::milliseconds d, const session::CancellationToken&) -> shell::Task<bool> {
    co_await shell::sleep_for(d);
    co_return true;
  };
  session::hold_finish(*shell, session::HeldFinish{std::move(saver), f, false, false}, std::move(services));
  const auto summary = session::held_audio_summary();
  EXPECT_EQ(summary.names, std::vector<std::string>{"Weekly sync"});
  EXPECT_NEAR(summary.in_memory_s, 10.0, 0.2);
  EXPECT_TRUE(summary.rebuilt_next_launch);

  fs::remove(tools_dir / "cut-encode");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (shell->events_named("recording-notice-retract").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> retracted;
  for (const auto& e : shell->events_named("recording-notice-retract")) retracted.push_back(e.payload["code"]);
  EXPECT_EQ(retracted, std::vector<std::string>{"audio_waiting_for_room"});
  EXPECT_EQ(shell->events_named(RECORDING_SAVED_EVENT).size(), 1u);
  EXPECT_TRUE(session::held_audio_summary().names.empty());
  session::end_held_finishes();
}

TEST_F(RecordingSaverTest, TranscriptsOnlySavesNoAudioAndEmitsNothing) {
  auto saver = make();
  std::atomic<int> probes{0};
  saver->set_free_space_probe([&probes](const fs::path&) -> std::optional<std::uint64_t> {
    ++probes;
    return std::nullopt;
  });
  auto mixed = saver->start_accumulation(false);
  auto channels = saver->start_channel_accumulation();
  EXPECT_FALSE(channels.mic);
  ASSERT_TRUE(saver->meeting_folder());
  feed(mixed, 2.0);
  TranscriptSegment segment;
  segment.id = "seg_0";
  segment.text = "hello";
  segment.audio_end_time = 1.5;
  saver->transcript_sink().upsert(segment);
  mixed.reset();  // the pipeline's end closes the queue

  auto saved = saver->stop_and_save(&app, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(*saved);
  const fs::path folder = *saver->meeting_folder();
  EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
  EXPECT_TRUE(fs::exists(folder / "transcripts.json"));
  EXPECT_EQ(read_json(folder / "metadata.json")["status"], "recording");
  EXPECT_TRUE(app.named(RECORDING_SAVED_EVENT).empty());
  EXPECT_EQ(probes.load(), 0);
}

TEST_F(RecordingSaverTest, ThreeFailingSaversRaiseOneNotice) {
  auto saver = make();
  SaverTools tools;
  tools.encode = [](std::span<const float>, std::uint32_t, const fs::path&, const ffmpeg::RunLimits&) {
    return util::fail("disk full");
  };
  saver->set_tools(tools);
  saver->set_truth_writer_on(true);  // with the raw backup on, the saver never probes
  std::atomic<int> probes{0};
  saver->set_free_space_probe([&probes](const fs::path&) -> std::optional<std::uint64_t> {
    ++probes;
    return 0;
  });
  auto mixed = saver->start_accumulation(true);
  auto channels = saver->start_channel_accumulation();
  ASSERT_TRUE(channels.mic && channels.system);
  feed(mixed, 31.0);
  feed(*channels.mic, 31.0);
  feed(*channels.system, 31.0);
  mixed.reset();
  channels = {};
  auto saved = saver->stop_and_save(&app, 31.0);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("Failed to finalize audio: ", 0), 0u) << saved.error();
  EXPECT_EQ(count_notices(SAVE_FAILING_CODE), 1u);
  EXPECT_EQ(probes.load(), 0);
  EXPECT_EQ(read_json(*saver->meeting_folder() / "metadata.json")["status"], "recording");
  EXPECT_TRUE(app.named(RECORDING_SAVED_EVENT).empty());
}

TEST_F(RecordingSaverTest, TheFolderRecordsWhatTheStartSnapshotFroze) {
  namespace ff = config::feature_flags;
  auto saver = make();
  saver->set_transcription("localWhisper", "tiny");
  auto snapshot = std::make_shared<session::StartSnapshot>();
  snapshot->session_key = "0b6f3c2e-8d1a-4f5e-9c7b-2a4d6e8f0a1c";
  session::DecodeOptions decode;
  decode.language = "de";
  decode.custom_words = {"Corvane", "Zyle"};
  decode.custom_words_enabled = true;
  snapshot->decode_options = decode;
  snapshot->flags = {{ff::FlagName::TruthWriter, true, ff::FlagSource::LocalFile}};
  saver->set_start_snapshot(snapshot);
  auto mixed = saver->start_accumulation(false);
  ASSERT_TRUE(saver->meeting_folder());
  mixed.reset();

  auto metadata = read_json(*saver->meeting_folder() / "metadata.json");
  EXPECT_EQ(metadata["session_key"], snapshot->session_key);
  EXPECT_EQ(metadata["transcription"]["provider"], "localWhisper");
  EXPECT_EQ(metadata["transcription"]["model"], "tiny");
  EXPECT_EQ(metadata["transcription"]["language"], "de");
  EXPECT_EQ(metadata["transcription"]["decode"]["custom_words"]["enabled"], true);
  EXPECT_EQ(metadata["transcription"]["decode"]["custom_words"]["words"], OrderedJson::parse(R"(["Corvane","Zyle"])"));
  EXPECT_EQ(metadata["capture"]["flags"], OrderedJson::parse(R"([{"name":"truth_writer","source":"LocalFile"}])"));
  ASSERT_TRUE(saver->stop_and_save(&app, std::nullopt));
}

TEST_F(RecordingSaverTest, UnpreparableFolderKeepsRecordingAndReportsAtStop) {
  std::ofstream(root / "blocker") << "x";
  auto saver = std::make_unique<RecordingSaver>(&runtime);
  saver->set_meeting_name("Weekly sync");
  saver->set_recordings_root(root / "blocker");  // a file: no folder can be made under it
  auto mixed = saver->start_accumulation(true);
  EXPECT_TRUE(saver->folder_error());
  ASSERT_EQ(saver->ledger_channels().size(), 1u);
  EXPECT_EQ(saver->ledger_channels()[0].first, SaveChannel::Mixed);
  EXPECT_TRUE(saver->ledger_channels()[0].second->failed.load());
  EXPECT_EQ(saver->ledger_channels()[0].second->sample_rate.load(), 16000u);
  feed(mixed, 1.0);
  mixed.reset();
  auto saved = saver->stop_and_save(&app, std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), FOLDER_NOT_CREATED);
}

TEST_F(RecordingSaverTest, AbandonedSaveMarksNothingCompleted) {
  auto saver = make();
  // An encoder that hangs until the abandon kills it stands in for a stuck ffmpeg.
  auto release = std::make_shared<std::atomic<bool>>(false);
  SaverTools tools;
  tools.encode = [release](std::span<const float>, std::uint32_t, const fs::path&, const ffmpeg::RunLimits&) {
    for (int i = 0; i < 2000 && !release->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return util::fail("the save was abandoned");
  };
  saver->set_tools(tools);
  auto mixed = saver->start_accumulation(true);
  (void)saver->start_channel_accumulation();
  feed(mixed, 2.0);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    saver->abandon();
    release->store(true);
  });
  auto saved = saver->stop_and_save(&app, 2.0);
  stopper.join();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), SAVE_ABANDONED);
  EXPECT_EQ(read_json(*saver->meeting_folder() / "metadata.json")["status"], "recording");
  EXPECT_TRUE(app.named(RECORDING_SAVED_EVENT).empty());
}

// A save still running when the runtime shuts down: the waiting caller (a blocking thread the shutdown joins)
// is let go instead of waiting for a task that can no longer resume.
TEST_F(RecordingSaverTest, ASaveCutOffByTheRuntimesShutdownLetsItsCallerGo) {
  auto own = std::make_unique<shell::Runtime>(2, 4);
  auto saver = std::make_unique<RecordingSaver>(own.get());
  saver->set_recordings_root(root);
  saver->set_meeting_name("Cut off");
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  SaverTools tools;
  tools.encode = [entered, release](std::span<const float>, std::uint32_t, const fs::path&,
                                    const ffmpeg::RunLimits&) -> util::Status {
    try {
      entered->set_value();
    } catch (const std::future_error&) {
    }
    for (int i = 0; i < 2000 && !release->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return util::fail("encoder released");
  };
  saver->set_tools(tools);
  auto mixed = saver->start_accumulation(true);
  feed(mixed, 2.0);
  mixed = {};

  auto saving = std::async(std::launch::async, [&] { return saver->stop_and_save(&app, 2.0); });
  ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto stopping = std::async(std::launch::async, [&] { own->shutdown(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the shutdown has stopped the task threads
  release->store(true);

  ASSERT_EQ(saving.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the caller is still waiting";
  auto saved = saving.get();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "the save did not finish: the application is shutting down");
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  saver.reset();
  own.reset();
}

// ---- A full disk ----------------------------------------------------------------------------------------------
// The recording runs in a child process with a small tmpfs of its own (a private mount namespace) as the
// recordings root, the raw backup tracks on, real ffmpeg: the disk fills within the first half minute.

using audio::testing::kFullDiskRoot;
using audio::testing::run_on_small_disk;

// Run by the test below inside its namespace: records 70 s, stops, and reports what it saw as one JSON line.
TEST(FullDiskChild, RecordsOntoTheSmallDisk) {
  const char* root_env = std::getenv(kFullDiskRoot);
  if (root_env == nullptr) GTEST_SKIP() << "only run by the full-disk test";
  shell::Runtime runtime{2, 4};
  std::mutex mutex;
  OrderedJson notices = OrderedJson::array();
  RecordingSaver saver(&runtime);
  saver.set_meeting_name("Full disk");
  saver.set_recordings_root(root_env);
  saver.set_meeting_id("m-full");
  saver.set_truth_writer_on(true);
  saver.set_notice_emitter([&](const session::RecordingNotice& n) {
    std::lock_guard lock(mutex);
    notices.push_back(session::notice_payload(n));
  });
  auto mixed = saver.start_accumulation(true);
  ASSERT_TRUE(saver.meeting_folder());
  audio::testing::BothTracks tracks;
  ASSERT_TRUE(tracks.attach(*saver.meeting_folder()));
  for (std::size_t at = 0; at < 70 * 16000; at += 1600) {
    auto chunk = tone_chunk(1600, at);
    tracks.push(chunk.data);
    ASSERT_TRUE(mixed.send(std::move(chunk)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  mixed.reset();
  CapturingEmitter app;
  auto saved = saver.stop_and_save(&app, 70.0);
  tracks.feed.close();
  (void)tracks.feed.wait_writers_ended(std::chrono::seconds(10));
  OrderedJson report;
  {
    std::lock_guard lock(mutex);
    report["notices"] = notices;
  }
  report["saved"] = saved ? OrderedJson(saved->has_value()) : OrderedJson(false);
  report["error"] = saved ? OrderedJson(nullptr) : OrderedJson(saved.error());
  report["audio"] = fs::exists(*saver.meeting_folder() / "audio.mp4");
  const fs::path folder = *saver.meeting_folder();
  report["status"] = read_json(folder / "metadata.json")["status"];
  for (int round = 0; round < 2; ++round) {
    auto merged = recover_audio_from_checkpoints(folder);
    report["recover"].push_back(merged ? merged->to_json() : OrderedJson(merged.error()));
    auto rendered = render_truth_audio(folder);
    report["render"].push_back(rendered ? rendered->to_json() : OrderedJson(rendered.error()));
  }
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    report["files"].push_back(e.path().lexically_relative(folder).string() + " " +
                              std::to_string(e.is_regular_file() ? e.file_size() : 0));
  }
  std::cout << "REPORT " << util::to_compact(report) << std::endl;
}

// The start and stop roads of the process-wide owner on the scripted desk host, recording into `root` (the
// raw backup tracks on when `truth_writer`); the roads are uninstalled again when this ends.
struct DeskRoads {
  DeskRoads(const fs::path& root, bool truth_writer) {
    const fs::path app_data = home.path() / "app";
    fs::create_directories(app_data);
    shell = audio::testing::session_shell(app_data, {session::start_recording_command(),
                                                     session::stop_recording_command()});
    if (truth_writer) {
      session::owner().set_flag_loader([] {
        return std::vector<config::feature_flags::FlagEntry>{
            {config::feature_flags::FlagName::TruthWriter, true, config::feature_flags::FlagSource::LocalFile}};
      });
    }
    session::install_start_services(audio::testing::desk_start_services(host, root));
    session::StopRoadServices stop;
    stop.recordings_root = [root](shell::Shell&) { return root; };
    stop.core_finalize = [] { return false; };
    stop.finalize = [this](shell::Shell&, const session::StopFinalization& f) {
      std::lock_guard lock(mutex);
      finalized = f.status;
    };
    stop.abandon_save = [](session::RecordingManager& manager) { manager.saver().abandon(); };
    session::install_stop_road(std::move(stop));
  }
  ~DeskRoads() {
    session::install_start_services({});
    session::install_stop_road({});
    session::owner().set_flag_loader({});
  }
  DeskRoads(const DeskRoads&) = delete;
  DeskRoads& operator=(const DeskRoads&) = delete;

  util::Status start() const {
    auto started =
        shell->invoke("start_recording", OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", "Plan"}});
    if (!started) return util::fail(started.error().dump());
    return util::ok();
  }
  // Advances the host's clock in 20 ms steps (10 times real time) for at most `limit`, until `done` holds.
  template <class Done>
  void record(std::chrono::milliseconds limit, Done done) const {
    for (auto at = std::chrono::milliseconds(0); at < limit && !done(); at += std::chrono::milliseconds(20)) {
      host->advance(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Waits in wall time, the clock held, until `done` holds or 60 s pass: what the recorded time set off (an
  // encoder that fails on the full disk) may take seconds of a loaded machine to come back.
  template <class Done>
  void settle(Done done) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<OrderedJson> notices() const {
    std::vector<OrderedJson> out;
    for (const auto& e : shell->events_named("recording-notice")) out.push_back(e.payload);
    return out;
  }
  // Stops the recording; the stop event's "audio_save".
  util::Result<OrderedJson> stop() const {
    auto stopped = shell->invoke("stop_recording", OrderedJson{{"args", OrderedJson::object()}});
    if (!stopped) return util::fail(stopped.error().dump());
    const auto events = shell->events_named("recording-stopped");
    return events.empty() ? OrderedJson(nullptr) : events.back().payload["audio_save"];
  }

  util::testing::TempDir home{"cz-full-disk-road", util::testing::TempDir::Home::Isolate};
  std::unique_ptr<shell::HeadlessShell> shell;
  std::shared_ptr<audio::testing::FakeHost> host = audio::testing::desk_host();
  std::mutex mutex;
  std::optional<std::string> finalized;
};

// Run by the road test below inside its namespace: a recording on the scripted host through the start and stop
// roads into the small disk; reports the events and the finalisation's status.
TEST(FullDiskChild, RecordsThroughTheRoads) {
  const char* root_env = std::getenv(kFullDiskRoot);
  if (root_env == nullptr) GTEST_SKIP() << "only run by the full-disk road test";
  DeskRoads roads(root_env, false);
  auto started = roads.start();
  ASSERT_TRUE(started) << started.error();
  // 40 s of the host's clock: the first checkpoint (30 s) cannot be written.
  auto errored = [&] { return !roads.shell->events_named("recording-runtime-error").empty(); };
  roads.record(std::chrono::seconds(40), errored);
  roads.settle(errored);
  OrderedJson report;
  report["runtime_errors"] = OrderedJson::array();
  for (const auto& e : roads.shell->events_named("recording-runtime-error")) {
    report["runtime_errors"].push_back(e.payload);
  }
  report["notices"] = OrderedJson::array();
  for (const auto& n : roads.notices()) report["notices"].push_back(n["code"]);
  auto saved = roads.stop();
  ASSERT_TRUE(saved) << saved.error();
  report["audio_save"] = *saved;
  {
    std::lock_guard lock(roads.mutex);
    report["finalized"] = roads.finalized ? OrderedJson(*roads.finalized) : OrderedJson(nullptr);
  }
  std::cout << "REPORT " << util::to_compact(report) << std::endl;
}

// Run by the backup test below inside its namespace: a recording with the raw backup tracks on, through the
// roads, into the small disk; reports the notices, whether the recording still ran after the backup's failure,
// and what the stop said.
TEST(FullDiskChild, RecordsTheBackupThroughTheRoads) {
  const char* root_env = std::getenv(kFullDiskRoot);
  if (root_env == nullptr) GTEST_SKIP() << "only run by the full-disk backup test";
  DeskRoads roads(root_env, true);
  auto started = roads.start();
  ASSERT_TRUE(started) << started.error();
  auto failed_write = [&] {
    for (const auto& n : roads.notices())
      if (n["code"] == "truth_write_failed") return true;
    return false;
  };
  roads.record(std::chrono::seconds(25), failed_write);
  roads.settle(failed_write);
  // Two more seconds after the failure: the recording goes on.
  roads.record(std::chrono::seconds(2), [] { return false; });
  OrderedJson report;
  report["notices"] = OrderedJson::array();
  for (const auto& n : roads.notices()) report["notices"].push_back(n);
  report["recording"] = std::holds_alternative<session::phase::Recording>(session::owner().state());
  report["stopped_early"] = !roads.shell->events_named("recording-stopped").empty();
  auto saved = roads.stop();
  ASSERT_TRUE(saved) << saved.error();
  report["audio_save"] = *saved;
  std::cout << "REPORT " << util::to_compact(report) << std::endl;
}

// Run by the test below inside its namespace: fills the disk to within 600 kB, records 40 s on the mixed, microphone
// and system channels, stops (the save is held), frees the space, retries the held save, and reports every
// audio file's length and what each checkpoint folder still holds.
TEST(FullDiskChild, FillsToItsLastBytes) {
  const char* root_env = std::getenv(kFullDiskRoot);
  if (root_env == nullptr) GTEST_SKIP() << "only run by the last-bytes test";
  // The margin and the raw backup tracks may be chosen for measured runs; the test takes 600 kB, tracks off.
  const char* margin_env = std::getenv("CZ_LAST_BYTES_MARGIN");
  const std::uint64_t margin = margin_env ? std::stoull(margin_env) : 600'000;
  const bool truth = std::getenv("CZ_LAST_BYTES_TRUTH") != nullptr;
  const fs::path filler = fs::path(root_env) / "filler";
  {
    const auto free_bytes = available_space_at(root_env);
    ASSERT_TRUE(free_bytes && *free_bytes > margin);
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, '\0');
    for (std::uint64_t left = *free_bytes - margin; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  shell::Runtime runtime{2, 4};
  RecordingSaver saver(&runtime);
  saver.set_meeting_name("Last bytes");
  saver.set_recordings_root(root_env);
  saver.set_meeting_id("m-last");
  saver.set_truth_writer_on(truth);
  std::mutex mutex;
  OrderedJson notices = OrderedJson::array();
  saver.set_notice_emitter([&](const session::RecordingNotice& n) {
    std::lock_guard lock(mutex);
    notices.push_back(n.code);
  });
  auto mixed = saver.start_accumulation(true);
  auto channels = saver.start_channel_accumulation();
  ASSERT_TRUE(saver.meeting_folder());
  ASSERT_TRUE(channels.mic && channels.system);
  audio::testing::BothTracks tracks;
  if (truth) {
    ASSERT_TRUE(tracks.attach(*saver.meeting_folder()));
  }
  for (std::size_t at = 0; at < 40 * 16000; at += 1600) {
    if (truth) tracks.push(tone_chunk(1600, at).data);
    ASSERT_TRUE(mixed.send(tone_chunk(1600, at)));
    ASSERT_TRUE(channels.mic->send(tone_chunk(1600, at)));
    ASSERT_TRUE(channels.system->send(tone_chunk(1600, at)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  mixed.reset();
  channels = {};
  CapturingEmitter app;
  OrderedJson report;
  auto saved = saver.stop_and_save(&app, 40.0);
  if (truth) {
    tracks.feed.close();
    (void)tracks.feed.wait_writers_ended(std::chrono::seconds(10));
  }
  report["stop"] = saved ? OrderedJson("saved") : OrderedJson(saved.error());
  report["held"] = saver.final_save_held();
  fs::remove(filler);
  for (int round = 0; round < 3 && saver.final_save_held(); ++round) {
    auto retried = saver.retry_final_save(&app);
    report["retries"].push_back(retried ? OrderedJson("saved") : OrderedJson(retried.error()));
  }
  const fs::path folder = *saver.meeting_folder();
  {
    std::lock_guard lock(mutex);
    report["notices"] = notices;
  }
  report["saved_events"] = app.named(std::string(RECORDING_SAVED_EVENT)).size();
  report["status"] = read_json(folder / "metadata.json")["status"];
  report["files"] = OrderedJson::object();
  report["checkpoints"] = OrderedJson::object();
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("audio") && name.ends_with(".mp4")) {
      const auto secs = mp4_duration_secs(e.path());
      report["files"][name] = secs ? OrderedJson(*secs) : OrderedJson(nullptr);
    } else if (name.starts_with(".checkpoints")) {
      report["checkpoints"][name] = checkpoint_chunk_count(e.path());
    }
  }
  std::cout << "REPORT " << util::to_compact(report) << std::endl;
}

// Run for measurements only (CZ_KEEP_FOLDER_TO names where the folder goes): as above, the microphone and its
// echo-cancelled form a 440 Hz tone, the system a 660 Hz one and the mix both, but the program ends while the save
// is held, before space returns (nothing more is written), and the folder as it then stands is copied out for the
// next launch's rebuild.
TEST(FullDiskChild, EndsBeforeSpaceReturns) {
  const char* root_env = std::getenv(kFullDiskRoot);
  const char* keep_env = std::getenv("CZ_KEEP_FOLDER_TO");
  if (root_env == nullptr || keep_env == nullptr) GTEST_SKIP() << "only run for the last-bytes measurements";
  const char* margin_env = std::getenv("CZ_LAST_BYTES_MARGIN");
  const std::uint64_t margin = margin_env ? std::stoull(margin_env) : 300'000;
  const bool truth = std::getenv("CZ_LAST_BYTES_TRUTH") != nullptr;
  {
    const auto free_bytes = available_space_at(root_env);
    ASSERT_TRUE(free_bytes && *free_bytes > margin);
    std::ofstream out(fs::path(root_env) / "filler", std::ios::binary);
    const std::string block(64 * 1024, '\0');
    for (std::uint64_t left = *free_bytes - margin; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  shell::Runtime runtime{2, 4};
  RecordingSaver saver(&runtime);
  saver.set_meeting_name("Last bytes");
  saver.set_recordings_root(root_env);
  saver.set_meeting_id("m-last");
  saver.set_truth_writer_on(truth);
  auto mixed = saver.start_accumulation(true);
  auto channels = saver.start_channel_accumulation();
  ASSERT_TRUE(saver.meeting_folder());
  ASSERT_TRUE(channels.mic && channels.system && channels.aec);
  audio::testing::BothTracks tracks;
  if (truth) {
    ASSERT_TRUE(tracks.attach(*saver.meeting_folder()));
  }
  auto tone = [](std::size_t at, std::vector<double> hz) {
    AudioChunk chunk;
    chunk.data.resize(1600);
    for (std::size_t i = 0; i < chunk.data.size(); ++i) {
      for (double f : hz) chunk.data[i] += 0.2f * static_cast<float>(std::sin(2.0 * M_PI * f * static_cast<double>(at + i) / 16000.0));
    }
    chunk.timestamp = static_cast<double>(at) / 16000.0;
    return chunk;
  };
  for (std::size_t at = 0; at < 40 * 16000; at += 1600) {
    if (truth) {
      tracks.feed.push(capture::Track::Mic, tracks.mic, tone(at, {440}).data, 1600);
      tracks.feed.push(capture::Track::System, tracks.system, tone(at, {660}).data, 1600);
    }
    ASSERT_TRUE(mixed.send(tone(at, {440, 660})));
    ASSERT_TRUE(channels.mic->send(tone(at, {440})));
    ASSERT_TRUE(channels.aec->send(tone(at, {440})));
    ASSERT_TRUE(channels.system->send(tone(at, {660})));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  mixed.reset();
  channels = {};
  CapturingEmitter app;
  OrderedJson report;
  auto saved = saver.stop_and_save(&app, 40.0);
  if (truth) {
    tracks.feed.close();
    (void)tracks.feed.wait_writers_ended(std::chrono::seconds(10));
  }
  report["stop"] = saved ? OrderedJson("saved") : OrderedJson(saved.error());
  report["held"] = saver.final_save_held();
  std::error_code ec;
  fs::copy(*saver.meeting_folder(), keep_env, fs::copy_options::recursive, ec);
  report["copied"] = ec ? OrderedJson(ec.message()) : OrderedJson(true);
  std::cout << "REPORT " << util::to_compact(report) << std::endl;
  std::_Exit(0);  // the end of the program: the held save is not retried
}

// A disk that a recording fills to its last few hundred kB: once space returns, every audio file in the folder is
// whole and as long as audio.mp4 (within 1 s), or absent with its channel's checkpoints kept.
TEST(FullDisk, AfterTheLastBytesEveryAudioFileIsWholeOrItsCheckpointsAreKept) {
  std::string skipped;
  auto ran = run_on_small_disk("FullDiskChild.FillsToItsLastBytes", "8m", skipped);
  if (!ran) GTEST_SKIP() << skipped;
  const util::Json report = *ran;
  ASSERT_TRUE(report.is_object());
  SCOPED_TRACE(report.dump(2));
  EXPECT_EQ(report["status"], "completed");
  const auto& files = report["files"];
  ASSERT_TRUE(files.contains("audio.mp4") && files["audio.mp4"].is_number());
  const double mixed = files["audio.mp4"].get<double>();
  EXPECT_NEAR(mixed, 40.0, 1.0);
  const std::pair<const char*, const char*> sides[] = {{"audio_mic.mp4", ".checkpoints_mic"},
                                                       {"audio_system.mp4", ".checkpoints_system"}};
  for (const auto& [file, checkpoints] : sides) {
    if (files.contains(file)) {
      ASSERT_TRUE(files[file].is_number()) << file << " is not whole";
      EXPECT_NEAR(files[file].get<double>(), mixed, 1.0) << file;
    } else {
      ASSERT_TRUE(report["checkpoints"].contains(checkpoints)) << file;
      EXPECT_GT(report["checkpoints"][checkpoints].get<int>(), 0) << file;
    }
  }
  // No cut file under any other audio name either.
  for (const auto& [name, secs] : files.items()) EXPECT_TRUE(secs.is_number()) << name;
}

TEST(FullDisk, TheUserHearsAtOnceAndTheStopSaysTheAudioWasNotSaved) {
  std::string skipped;
  auto ran = run_on_small_disk("FullDiskChild.RecordsOntoTheSmallDisk", "2m", skipped);
  if (!ran) GTEST_SKIP() << skipped;
  const util::Json report = *ran;
  ASSERT_TRUE(report.is_object());
  SCOPED_TRACE(report.dump(2));
  // Told at once, as an error, with what is kept and nothing of the cause (the log's: a path, ffmpeg's words).
  ASSERT_EQ(report["notices"].size(), 1u);
  const auto& notice = report["notices"][0];
  EXPECT_EQ(notice["code"], SAVE_FAILING_CODE);
  EXPECT_EQ(notice["severity"], "error");
  ASSERT_TRUE(notice["detail"].is_string());
  EXPECT_EQ(notice["detail"], SAVE_FAILING_KEPT);
  // The stop says the audio was not saved; the folder is not marked completed.
  EXPECT_EQ(report["saved"], false);
  EXPECT_TRUE(report["error"].get<std::string>().starts_with("Failed to finalize audio: "));
  EXPECT_EQ(report["status"], "recording");
  EXPECT_EQ(report["audio"], false);
  // A rebuild on the still full disk fails and leaves the raw tracks for the next one.
  for (const auto& rendered : report["render"]) EXPECT_EQ(rendered["status"], "failed");
  bool mic = false;
  bool system = false;
  for (const auto& f : report["files"]) {
    const std::string line = f.get<std::string>();
    mic |= line.starts_with("audio_truth_mic.wav ") && line != "audio_truth_mic.wav 0";
    system |= line.starts_with("audio_truth_system.wav ") && line != "audio_truth_system.wav 0";
  }
  EXPECT_TRUE(mic && system);
}

// The same through the start and stop roads: the page gets the recording's error event while it records, and
// the stop and the row say the audio was not saved.
TEST(FullDisk, TheRoadsSendTheErrorEventAndTheStopSaysNotSaved) {
  std::string skipped;
  auto ran = run_on_small_disk("FullDiskChild.RecordsThroughTheRoads", "64k", skipped);
  if (!ran) GTEST_SKIP() << skipped;
  const util::Json report = *ran;
  ASSERT_TRUE(report.is_object());
  SCOPED_TRACE(report.dump(2));
  ASSERT_EQ(report["runtime_errors"].size(), 1u);
  EXPECT_EQ(report["runtime_errors"][0], SAVE_FAILING_REASON);
  EXPECT_NE(std::find(report["notices"].begin(), report["notices"].end(), util::Json(SAVE_FAILING_CODE)),
            report["notices"].end());
  EXPECT_EQ(report["audio_save"], "not_saved");
  EXPECT_EQ(report["finalized"], "interrupted");
}

// With the raw backup on, the person hears of the low disk at the start and of the backup's first failed write
// (in that order, with their texts), and the recording keeps going.
TEST(FullDisk, TheBackupTellsOfTheLowDiskAndItsFailedWriteAndTheRecordingGoesOn) {
  std::string skipped;
  auto ran = run_on_small_disk("FullDiskChild.RecordsTheBackupThroughTheRoads", "256k", skipped);
  if (!ran) GTEST_SKIP() << skipped;
  const util::Json report = *ran;
  ASSERT_TRUE(report.is_object());
  SCOPED_TRACE(report.dump(2));
  std::vector<util::Json> backup;
  for (const auto& n : report["notices"])
    if (n["code"] == "disk_low" || n["code"] == "truth_write_failed") backup.push_back(n);
  ASSERT_GE(backup.size(), 2u);
  EXPECT_EQ(backup[0]["code"], "disk_low");
  EXPECT_EQ(backup[0]["severity"], "warn");
  EXPECT_TRUE(backup[0]["track"].is_null());
  EXPECT_EQ(backup[0]["reason"], "Under 500 MB free. Free up space so the recording can be kept.");
  ASSERT_TRUE(backup[0]["detail"].is_string());
  EXPECT_TRUE(backup[0]["detail"].get<std::string>().ends_with(" bytes free"));
  EXPECT_EQ(backup[1]["code"], "truth_write_failed");
  EXPECT_EQ(backup[1]["severity"], "warn");
  EXPECT_TRUE(backup[1]["track"].is_string());
  EXPECT_EQ(backup[1]["reason"], "Could not write the backup copy to disk. Recording continues.");
  EXPECT_TRUE(backup[1]["detail"].is_string());
  EXPECT_EQ(report["recording"], true);
  EXPECT_EQ(report["stopped_early"], false);
}

TEST(DiskProbeTest, ReportsTheReadingAndItsThreadName) {
  std::string name;
  auto receiver = spawn_disk_probe(
      [&name](const fs::path& p) -> std::optional<std::uint64_t> {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        return p == "/x" ? std::optional<std::uint64_t>(7) : std::nullopt;
      },
      "/x");
  auto reading = receiver.blocking_receive(std::chrono::seconds(5));
  ASSERT_TRUE(reading);
  EXPECT_EQ(*reading, std::optional<std::uint64_t>(7));
  EXPECT_EQ(name, std::string("corvane-disk-probe").substr(0, 15));  // the kernel keeps 15 characters
}

}  // namespace
}  // namespace corvane::audio::recording
