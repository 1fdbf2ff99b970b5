// A whole recording on the scripted host with speaker diarization on and the model set installed, wired as the
// application binds it: the start gives the pipeline a live precompute recorder, the pipeline feeds it the mixed
// audio, the stop seals it under the meeting folder, and the meeting's run_diarization takes the staged session
// instead of decoding the saved audio. The staged entry lives only in the process: this test binary run again on
// the same folders (a relaunched program) finds nothing staged and diarizes the meeting cold, to the same
// speakers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/neighbours.h"
#include "app/recording_neighbours_binding.h"
#include "audio/pipeline/resampler.h"
#include "audio/session/facade.h"
#include "audio/session/start/start_road.h"
#include "audio/session/stop/stop_facade.h"
#include "audio/session/stop/stop_road.h"
#include "audio/testing/crash_child.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "config/recording_preferences.h"
#include "config/speaker_diarization_config.h"
#include "database/app_state.h"
#include "diarization/commands.h"
#include "diarization/live_precompute/sealed_staging.h"
#include "diarization/tests/meeting_fixture_support.h"
#include "finalize/finalize.h"
#include "util/json.h"
#include "util/process.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
namespace session = audio::session;
using util::OrderedJson;

constexpr const char* kRelaunchAppData = "CZ_LIVE_PRECOMPUTE_RELAUNCH_APP_DATA";
constexpr const char* kRelaunchMeeting = "CZ_LIVE_PRECOMPUTE_RELAUNCH_MEETING";

// A headless shell on `app_data` with the recording and diarization commands and the database opened.
std::unique_ptr<shell::HeadlessShell> recorder_shell(const fs::path& app_data) {
  std::vector<shell::CommandEntry> commands{session::start_recording_command(), session::stop_recording_command()};
  for (auto& entry : diarization::diarization_commands()) commands.push_back(std::move(entry));
  auto shell = audio::testing::session_shell(app_data, std::move(commands));
  auto opened = database::initialize_database_on_startup(*shell);
  EXPECT_TRUE(opened) << opened.error();
  EXPECT_TRUE(shell->state().try_get<database::AppState>()) << "the database was not opened";
  return shell;
}

const database::Pool& pool_of(shell::Shell& shell) {
  auto state = shell.state().try_get<database::AppState>();
  if (!state) throw std::runtime_error("the database is not open");
  return state->database_manager.pool();
}

std::string compact_answer(shell::HeadlessShell& shell, const std::string& command, OrderedJson args) {
  auto answer = shell.invoke(command, std::move(args));
  return answer ? util::to_compact(*answer) : "error: " + util::to_compact(answer.error());
}

// Each row's detected speaker (its cluster key), by row id.
std::map<std::string, std::string> row_speakers(const database::Pool& pool, const std::string& meeting_id) {
  std::map<std::string, std::string> out;
  auto lease = pool.acquire();
  EXPECT_TRUE(lease);
  if (!lease) return out;
  auto stmt = lease->get().prepare(
      "SELECT t.id, COALESCE(s.source_cluster_key, '') FROM transcripts t LEFT JOIN meeting_speakers s ON "
      "s.id = t.detected_meeting_speaker_id WHERE t.meeting_id = ?",
      std::vector<database::Value>{meeting_id});
  EXPECT_TRUE(stmt);
  if (!stmt) return out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto id = stmt->get_text(0);
    auto key = stmt->get_text(1);
    if (!id || !key) break;
    out[*id] = *key;
  }
  return out;
}

// The relaunched program: run by the test below in a child process, on the folders it names.
TEST(LivePrecomputeRecording, RelaunchedProgramRun) {
  const char* app_data = std::getenv(kRelaunchAppData);
  const char* meeting = std::getenv(kRelaunchMeeting);
  if (app_data == nullptr || meeting == nullptr) GTEST_SKIP() << "only run by the recording test below";
  auto shell = recorder_shell(app_data);
  util::testing::LogCapture logs;
  const std::string answer = compact_answer(*shell, "run_diarization", OrderedJson{{"meetingId", meeting}});
  audio::testing::report(fmt::format("answer={}\nstaged={}\n", answer,
                                     logs.count_containing("using staged precompute result")));
  pool_of(*shell).close();
}

TEST(LivePrecomputeRecording, TheStopSealsThePrecomputeTheRunTakesItAndARelaunchedRunIsCold) {
  struct Uninstall {
    ~Uninstall() {
      session::install_start_services({});
      session::install_stop_road({});
      unbind_recording_neighbours();
    }
  } uninstall;
  util::testing::TempDir home("cz-live-precompute-recording", util::testing::TempDir::Home::Isolate);
  const fs::path app_data = home.path() / "app";
  const fs::path root = home.path() / "recordings";
  fs::create_directories(app_data);
  fs::create_directories(root);
  // An existing (empty) database file: the launch opens and migrates it.
  { std::ofstream(app_data / "corvane_meetings.sqlite"); }
  diarization::testing::install_fixture_models(app_data);
  ASSERT_TRUE(config::speaker_diarization::save_speaker_diarization_config({true}));

  auto shell = recorder_shell(app_data);
  ASSERT_TRUE(config::set_recordings_root(shell->stores(), root));
  Neighbours neighbours;
  bind_recording_neighbours(neighbours);

  // The microphone says the fixture meeting (two voices) at 48 kHz; the system audio is silent.
  const auto& fixture = diarization::testing::meeting_fixture();
  auto host = std::make_shared<audio::testing::FakeHost>();
  host->add_device({.id = "mic", .name = "Desk Mic", .input = true, .output = false,
                    .config = {1, 48000, audio::testing::SampleFormat::F32, 480},
                    .source = audio::testing::FakeSource::from_samples(
                        audio::pipeline::resample_audio(fixture.samples, 16000, 48000))});
  host->add_device({.id = "out", .name = "Default System Audio", .input = false, .output = true,
                    .config = {2, 48000, audio::testing::SampleFormat::F32, 480},
                    .source = audio::testing::FakeSource::zeros()});
  host->set_default_input("mic");
  host->set_default_output("out");
  std::thread worker;
  session::install_start_services(
      audio::testing::faked_worker_start_services(session::owner(), host, root, worker));

  session::StopRoadServices stop;
  stop.recordings_root = [root](shell::Shell&) { return root; };
  stop.core_finalize = [] { return true; };
  std::mutex mutex;
  std::optional<session::StopFinalization> finalized;
  stop.finalize = [&](shell::Shell& sh, const session::StopFinalization& f) {
    ASSERT_TRUE(f.folder && f.stored_folder);
    auto done = finalize::finalize_at_stop(pool_of(sh), f.meeting_id,
                                           {*f.folder, *f.stored_folder}, f.status);
    EXPECT_TRUE(done) << done.error();
    std::lock_guard lock(mutex);
    finalized = f;
  };
  stop.abandon_save = [](session::RecordingManager& manager) { manager.saver().abandon(); };
  session::install_stop_road(std::move(stop));

  util::testing::LogCapture logs;
  const std::size_t sealed_before = diarization::live_precompute::sealed_count();
  auto started = shell->invoke("start_recording", OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", "Plan"}});
  ASSERT_TRUE(started) << started.error().dump();
  EXPECT_EQ(logs.count_containing("[diarization-staging] starting live precompute worker with bounded queue "
                                  "capacity 500"),
            1u);
  // The meeting and half a second after it, on the host's clock, faster than real time.
  const int steps = static_cast<int>(fixture.duration / 0.02) + 25;
  for (int step = 0; step < steps; ++step) {
    host->advance(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto stopped = shell->invoke("stop_recording", OrderedJson{{"args", OrderedJson::object()}});
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(stopped) << stopped.error().dump();
  ASSERT_TRUE(finalized);
  const std::string meeting_id = finalized->meeting_id;
  EXPECT_EQ(logs.count_containing("[diarization-staging] sealing live precompute recorder after pipeline flush"), 1u);
  EXPECT_EQ(logs.count_containing("[diarization-staging] sealing staged precompute session for"), 1u);
  ASSERT_EQ(diarization::live_precompute::sealed_count(), sealed_before + 1) << "nothing sealed at the stop";
  ASSERT_FALSE(row_speakers(pool_of(*shell), meeting_id).empty()) << "the stop stored no rows";

  // A relaunched program on the same folders has nothing staged: its run decodes the saved audio.
  std::string child_out;
  {
    util::SpawnOptions options{.pipe_stdout = true, .inherit_stderr = false};
    options.environment = {{kRelaunchAppData, app_data.string()}, {kRelaunchMeeting, meeting_id}};
    auto child = util::ChildGuard::spawn(
        {"/proc/self/exe", "--gtest_filter=LivePrecomputeRecording.RelaunchedProgramRun"}, options);
    ASSERT_TRUE(child) << child.error();
    auto out = std::move(*child).wait_with_output();
    ASSERT_TRUE(out) << out.error();
    child_out = out->stdout_data;
    EXPECT_TRUE(out->status.exited() && out->status.code() == 0) << child_out;
  }
  const auto answered = child_out.find("answer=");
  ASSERT_NE(answered, std::string::npos) << child_out;
  const std::string cold_answer = child_out.substr(answered + 7, child_out.find('\n', answered) - answered - 7);
  EXPECT_EQ(cold_answer.rfind(R"({"status":"success")", 0), 0u) << child_out;
  EXPECT_NE(child_out.find("staged=0\n"), std::string::npos) << child_out;
  const auto cold = row_speakers(pool_of(*shell), meeting_id);
  std::size_t labelled = 0;
  for (const auto& [id, speaker] : cold) labelled += speaker.empty() ? 0 : 1;
  EXPECT_GT(labelled, 0u) << "the cold run labelled no row";

  // This process still holds the sealed precompute: the run takes it, and labels the rows as the cold run did.
  const std::string answer = compact_answer(*shell, "run_diarization", OrderedJson{{"meetingId", meeting_id}});
  EXPECT_EQ(answer, cold_answer);
  EXPECT_EQ(logs.count_containing("[diarization-dispatch] using staged precompute result for " + meeting_id), 1u);
  EXPECT_EQ(logs.count_containing("[diarization-staging] drained sealed queue for"), 1u);
  EXPECT_EQ(diarization::live_precompute::sealed_count(), sealed_before);
  EXPECT_EQ(row_speakers(pool_of(*shell), meeting_id), cold);

  // The pipeline fed the recorder the whole meeting.
  double precomputed = 0.0;
  for (const auto& line : logs.lines()) {
    const auto at = line.message.find("worker drained mixed audio stream (");
    if (at != std::string::npos) precomputed = std::stod(line.message.substr(at + 35));
  }
  EXPECT_GE(precomputed, fixture.duration) << "the recorder was not fed the recording";
  pool_of(*shell).close();
}

}  // namespace
}  // namespace corvane::app
