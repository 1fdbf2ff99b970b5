// Whole recordings on a PulseAudio daemon of the test's own (the live worker faked), started with no arguments
// and stopped through the stop road:
// - spoken speech played into the microphone's sink and the default output while it runs, stopped as the speech
//   ends: the meeting folder holds the completed metadata, a mixed file as long as the speech, both channel files
//   with the speech in them and the worker's segments; the row's finalisation gets a relative folder; the
//   save-loss report explains the start-up, so the stop tells of no loss;
// - two voices back to back, the user first and the other side answering at once, with the real speech
//   detectors: both reach transcription, the microphone first;
// - the microphone's source unloaded mid-recording: its restart gap is counted as a capture gap.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "audio/capture/pulse_host.h"
#include "audio/recording/checkpoint_tools.h"
#include "audio/recording/save_ledger.h"
#include "audio/session/facade.h"
#include "audio/session/start/start_road.h"
#include "audio/session/stop/stop_road.h"
#include "audio/tests/pulse_daemon_fixture.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "audio/tests/speech_fixture.h"
#include "util/json.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::session {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;

constexpr const char* SPEECH =
    "Good morning everyone. Today we review the quarterly plan, agree on the release date, and choose who "
    "writes the notes for the customer meeting next week.";

// ffmpeg's volumedetect mean volume of a file in dB; none when it cannot be read.
std::optional<double> mean_volume_db(const fs::path& file) {
  auto child = util::ChildGuard::spawn(
      {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-i", file.string(), "-af", "volumedetect", "-f", "null", "-"},
      {.pipe_stdout = true, .pipe_stderr = true});
  if (!child) return std::nullopt;
  auto output = std::move(*child).wait_with_output();
  if (!output) return std::nullopt;
  std::smatch m;
  static const std::regex mean(R"(mean_volume: (-?[0-9.]+) dB)");
  if (!std::regex_search(output->stderr_data, m, mean)) return std::nullopt;
  return std::stod(m[1]);
}

std::optional<double> wav_secs(const fs::path& wav) {
  auto child = util::ChildGuard::spawn({"/usr/bin/soxi", "-D", wav.string()}, {.pipe_stdout = true});
  if (!child) return std::nullopt;
  auto output = std::move(*child).wait_with_output();
  if (!output || output->stdout_data.empty()) return std::nullopt;
  return std::stod(output->stdout_data);
}

// Speech of about eight seconds without a pause that a detector would take for its end.
constexpr const char* LONG_UTTERANCE =
    "so what I would like us to agree on this morning is the release date of the new version and who writes the "
    "notes for the customer";
constexpr const char* ANSWER = "yes I can take the notes";

std::optional<std::string> module_index(const testing::PrivatePulseDaemon& daemon, const std::string& argument) {
  auto listed = daemon.pactl({"list", "short", "modules"});
  if (!listed) return std::nullopt;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(argument) != std::string::npos) return line.substr(0, line.find('\t'));
  }
  return std::nullopt;
}

bool play(const fs::path& wav, const std::string& sink) {
  auto player = util::ChildGuard::spawn({"/usr/bin/paplay", "--device=" + sink, wav.string()}, {});
  if (!player) return false;
  auto status = player->wait_for(std::chrono::seconds(60));
  return status && status->exited() && status->code() == 0;
}

// A private daemon with the recording's output "rec_sink" and a microphone "virtmic" that records "mic_sink",
// the start and stop roads around a session owner, and a headless shell whose page may start a recording.
class PulseRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.emplace(std::vector<std::string>{
        "module-null-sink sink_name=rec_sink", "module-null-sink sink_name=mic_sink",
        "module-remap-source source_name=virtmic master=mic_sink.monitor",
        "module-remap-source source_name=spare_mic master=mic_sink.monitor"});
    if (!daemon_->ready()) GTEST_SKIP() << "no private PulseAudio daemon";
    ASSERT_TRUE(daemon_->pactl({"set-default-sink", "rec_sink"}));
    ASSERT_TRUE(daemon_->pactl({"set-default-source", "virtmic"}));
    auto host = capture::PulseHost::connect();
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    root_ = dir_.path() / "recordings";
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (worker_.joinable()) worker_.join();
  }

  // espeak-ng's speech in `voice` as a WAV file; none when the tool is missing.
  std::optional<fs::path> speech(const std::string& name, const std::string& voice, const std::string& text) {
    const fs::path wav = dir_.path() / (name + ".wav");
    if (!testing::run_tool({"/usr/bin/espeak-ng", "-v", voice, "-s", "150", "-w", wav.string(), text})) {
      return std::nullopt;
    }
    return wav;
  }

  void start(StartServices services) {
    start_ = std::make_shared<StartRoad>(owner_, std::move(services));
    StopRoadServices stop;
    stop.core_finalize = [] { return true; };
    stop.recordings_root = [root = root_](shell::Shell&) { return root; };
    stop.finalize = [this](shell::Shell&, const StopFinalization& f) { finalized_.push_back(f); };
    stop_road_.emplace(owner_, stop);
    StopServices facade_services;
    facade_services.stop_sequence = stop_road_->sequence();
    facade_.emplace(owner_, facade_services);
    shell_ = testing::session_shell(dir_.path() / "appdata", {start_recording_command(start_)});
    auto started = shell_->invoke("start_recording", OrderedJson::object());
    ASSERT_TRUE(started) << started.error().dump();
    auto names = testing::event_names(*shell_);
    ASSERT_NE(std::find(names.begin(), names.end(), "recording-started"), names.end());
  }

  util::Result<OrderedJson> stop() {
    auto stopped = testing::run_task<util::Result<OrderedJson>>(
        *shell_, [this] { return facade_->stop_recording_command(*shell_); });
    if (worker_.joinable()) worker_.join();
    return stopped;
  }

  std::vector<OrderedJson> payloads(std::string_view event) const {
    std::vector<OrderedJson> out;
    for (const auto& e : shell_->events_named(event)) out.push_back(e.payload);
    return out;
  }

  util::testing::TempDir dir_{"cz-stop-pulse"};
  std::optional<testing::PrivatePulseDaemon> daemon_;
  std::shared_ptr<capture::PulseHost> host_;
  fs::path root_;
  SessionOwner owner_{true};
  std::thread worker_;
  std::shared_ptr<StartRoad> start_;
  std::optional<StopRoad> stop_road_;
  std::optional<StopFacade> facade_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::vector<StopFinalization> finalized_;
};

TEST_F(PulseRecording, SpeechIntoBothTracksEndsInACompletedMeetingFolderWithoutALossNotice) {
  auto wav = speech("speech", "en", SPEECH);
  if (!wav) GTEST_SKIP() << "espeak-ng is missing";
  auto speech_secs = wav_secs(*wav);
  ASSERT_TRUE(speech_secs);
  ASSERT_GT(*speech_secs, 6.0);
  start(testing::faked_worker_start_services(owner_, host_, root_, worker_));
  std::vector<util::ChildGuard> players;
  for (const char* sink : {"mic_sink", "rec_sink"}) {
    auto player = util::ChildGuard::spawn({"/usr/bin/paplay", "--device=" + std::string(sink), wav->string()}, {});
    ASSERT_TRUE(player) << player.error();
    players.push_back(std::move(*player));
  }
  for (auto& player : players) {
    auto status = player.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status && status->exited() && status->code() == 0) << "paplay failed";
  }
  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, OrderedJson({{"outcome", "stopped"}}));

  ASSERT_EQ(finalized_.size(), 1u);
  EXPECT_EQ(finalized_[0].status, "completed");
  ASSERT_TRUE(finalized_[0].folder && finalized_[0].stored_folder);
  EXPECT_TRUE(fs::path(*finalized_[0].stored_folder).is_relative());
  const fs::path folder = *finalized_[0].folder;
  std::ifstream meta(folder / "metadata.json");
  EXPECT_EQ(OrderedJson::parse(meta)["status"], "completed");
  auto mixed_secs = recording::mp4_duration_secs(folder / "audio.mp4");
  ASSERT_TRUE(mixed_secs);
  EXPECT_NEAR(*mixed_secs, *speech_secs, 1.0);
  for (const char* channel : {"audio_mic.mp4", "audio_system.mp4"}) {
    auto volume = mean_volume_db(folder / channel);
    ASSERT_TRUE(volume) << channel;
    EXPECT_GT(*volume, -40.0) << channel;
  }
  std::ifstream transcripts(folder / "transcripts.json");
  const std::string text((std::istreambuf_iterator<char>(transcripts)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"seg_"), std::string::npos) << text;

  // The start-up before the first audio is explained by the capture side: no loss is told.
  for (const auto& notice : payloads("recording-notice")) {
    EXPECT_NE(notice.value("code", std::string()), "audio_saved_partially") << notice.dump();
  }
  auto stopped_events = payloads("recording-stopped");
  ASSERT_EQ(stopped_events.size(), 1u);
  EXPECT_EQ(stopped_events[0]["audio_save"], "saved");
  auto report = recording::last_report();
  ASSERT_TRUE(report);
  const auto& mic = report->losses[static_cast<std::size_t>(recording::SaveChannel::Mic)];
  EXPECT_TRUE(mic.startup_s && mic.capture_gap_s) << "the microphone's counter was not registered";
}

TEST_F(PulseRecording, TheOtherSideAnsweringAtOnceKeepsTheUsersWords) {
  auto user = speech("user", "en", LONG_UTTERANCE);
  auto guest = speech("guest", "en-us+f3", ANSWER);
  if (!user || !guest) GTEST_SKIP() << "espeak-ng is missing";
  // The real speech detectors instead of the scripted rhythm; the worker notes each segment's side.
  auto services = testing::desk_start_services(host_, root_);
  services.manager_deps = [host = host_] {
    auto deps = testing::scripted_manager_deps(host);
    deps.pipeline_seams = {};
    return deps;
  };
  auto sides = std::make_shared<std::vector<DeviceType>>();
  services.start_worker = [this, sides](shell::Shell&, AudioChunkReceiver receiver) {
    auto task = std::make_shared<TranscriptionTask>();
    owner_.install_transcription_task(task);
    worker_ = std::thread([task, sides, receiver = std::move(receiver)]() mutable {
      while (auto chunk = receiver.blocking_receive()) {
        if (!chunk->is_marker()) sides->push_back(chunk->device_type);
      }
      task->finish(util::ok());
    });
  };
  start(std::move(services));
  ASSERT_TRUE(play(*user, "mic_sink"));
  ASSERT_TRUE(play(*guest, "rec_sink"));  // the answer starts as soon as the user ends
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past both detectors' hangover
  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*sides, (std::vector<DeviceType>{DeviceType::Microphone, DeviceType::System}));
}

TEST_F(PulseRecording, AMicrophoneUnloadedMidRecordingHasItsRestartGapCounted) {
  auto wav = speech("speech", "en", SPEECH);
  if (!wav) GTEST_SKIP() << "espeak-ng is missing";
  start(testing::faked_worker_start_services(owner_, host_, root_, worker_));
  auto player = util::ChildGuard::spawn({"/usr/bin/paplay", "--device=mic_sink", wav->string()}, {});
  ASSERT_TRUE(player) << player.error();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto module = module_index(*daemon_, "source_name=virtmic");
  ASSERT_TRUE(module);
  ASSERT_TRUE(daemon_->pactl({"unload-module", *module}));
  ASSERT_TRUE(daemon_->pactl({"set-default-source", "spare_mic"}));
  bool switched = false;
  for (int i = 0; i < 200 && !switched; ++i) {
    switched = !shell_->events_named("mic-device-switched").empty();
    if (!switched) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(switched) << "the microphone never moved to the spare source";
  auto status = player->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status && status->exited());
  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error();
  auto report = recording::last_report();
  ASSERT_TRUE(report);
  const auto& mic = report->losses[static_cast<std::size_t>(recording::SaveChannel::Mic)];
  ASSERT_TRUE(mic.capture_gap_s) << "the microphone's counters were not registered";
  EXPECT_GT(*mic.capture_gap_s, 0.05);
  bool logged = false;
  for (const auto& line : report->lines) logged = logged || line.find("[SAVE_LOSS] ch=mic") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace corvane::audio::session
