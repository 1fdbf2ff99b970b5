// A whole recording on a PulseAudio daemon of the test's own (the live worker faked): started with no arguments,
// spoken speech played into the microphone's sink and the default output while it runs, stopped as the speech
// ends. The meeting folder holds the completed metadata, a mixed file as long as the speech, both channel files
// with the speech in them and the worker's segments; the meeting row's finalisation gets a relative folder.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "audio/capture/pulse_host.h"
#include "audio/recording/checkpoint_tools.h"
#include "audio/session/facade.h"
#include "audio/session/start_road.h"
#include "audio/session/stop_road.h"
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

TEST(StopRoadPulse, SpeechIntoBothTracksEndsInACompletedMeetingFolder) {
  testing::PrivatePulseDaemon daemon({"module-null-sink sink_name=rec_sink", "module-null-sink sink_name=mic_sink",
                             "module-remap-source source_name=virtmic master=mic_sink.monitor"});
  if (!daemon.ready()) GTEST_SKIP() << "no private PulseAudio daemon";
  ASSERT_TRUE(daemon.pactl({"set-default-sink", "rec_sink"}));
  ASSERT_TRUE(daemon.pactl({"set-default-source", "virtmic"}));
  util::testing::TempDir dir("cz-stop-pulse");
  const fs::path speech = dir.path() / "speech.wav";
  if (!testing::run_tool({"/usr/bin/espeak-ng", "-v", "en", "-s", "150", "-w", speech.string(), SPEECH})) {
    GTEST_SKIP() << "espeak-ng is missing";
  }
  auto speech_secs = wav_secs(speech);
  ASSERT_TRUE(speech_secs);
  ASSERT_GT(*speech_secs, 6.0);
  auto host = capture::PulseHost::connect();
  ASSERT_TRUE(host) << host.error();

  const fs::path root = dir.path() / "recordings";
  fs::create_directories(root);
  SessionOwner owner(true);
  std::thread worker;
  auto start = std::make_shared<StartRoad>(owner, testing::faked_worker_start_services(owner, *host, root, worker));
  std::vector<StopFinalization> finalized;
  StopRoadServices stop;
  stop.core_finalize = [] { return true; };
  stop.recordings_root = [root](shell::Shell&) { return root; };
  stop.finalize = [&finalized](shell::Shell&, const StopFinalization& f) { finalized.push_back(f); };
  stop.save_loss_report = [] { return std::optional<SaveLossReport>{}; };
  StopRoad road(owner, stop);
  StopServices facade_services;
  facade_services.stop_sequence = road.sequence();
  StopFacade facade(owner, facade_services);
  auto shell = testing::session_shell(dir.path() / "appdata", {start_recording_command(start)});

  auto started = shell->invoke("start_recording", OrderedJson::object());
  ASSERT_TRUE(started) << started.error().dump();
  auto names = testing::event_names(*shell);
  ASSERT_NE(std::find(names.begin(), names.end(), "recording-started"), names.end());
  std::vector<util::ChildGuard> players;
  for (const char* sink : {"mic_sink", "rec_sink"}) {
    auto player = util::ChildGuard::spawn({"/usr/bin/paplay", "--device=" + std::string(sink), speech.string()}, {});
    ASSERT_TRUE(player) << player.error();
    players.push_back(std::move(*player));
  }
  for (auto& player : players) {
    auto status = player.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status && status->exited() && status->code() == 0) << "paplay failed";
  }
  auto stopped = testing::run_task<util::Result<OrderedJson>>(*shell, [&] { return facade.stop_recording_command(*shell); });
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, OrderedJson({{"outcome", "stopped"}}));

  ASSERT_EQ(finalized.size(), 1u);
  EXPECT_EQ(finalized[0].status, "completed");
  ASSERT_TRUE(finalized[0].folder && finalized[0].stored_folder);
  EXPECT_TRUE(fs::path(*finalized[0].stored_folder).is_relative());
  const fs::path folder = *finalized[0].folder;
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
}

}  // namespace
}  // namespace corvane::audio::session
