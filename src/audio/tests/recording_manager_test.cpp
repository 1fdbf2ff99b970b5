// The recording manager on the scripted host: the switches a start snapshot sets, a start whose system stream
// fails, a start whose microphone fails (system audio never tried), a wake that never returns, and the one save
// failure that fails `save_recording_only`, and the tap following a new default output.
#include <gtest/gtest.h>

#include <fstream>

#include "audio/session/recording_manager.h"
#include "audio/tests/recording_road_support.h"
#include "util/json.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::session {
namespace {

namespace ff = config::feature_flags;
using audio::testing::FakeHost;
using audio::testing::FakeSource;
using capture::SampleFormat;

// Takes a RecordingManager through start, stop and save on a scripted host, where devices can be
// made to fail and audio moves on through advance(). Each test builds its manager from the
// scripted dependencies and changes just the device, dependency or root it is about. Results are
// read from the shared recording state, the log and the files in the meeting folder. A full run
// goes in a fixed order: start, advance, stop with a flush, then save.
constexpr std::string_view kManagerTarget = "corvane::audio::session::recording_manager";

devices::AudioDevice input(std::string name) { return {std::move(name), devices::DeviceType::Input, {}}; }
devices::AudioDevice output(std::string name) { return {std::move(name), devices::DeviceType::Output, {}}; }

// Gives each test its own root, named after the process and the test, and a fresh desk host.
// Managers are locals of the test body, so they are destroyed before TearDown removes the root
// they write to.
class RecordingManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("recording_manager_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    host = testing::desk_host();
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // Name and root are set before the manager is handed out, because the start already creates the
  // meeting folder from them. A test that needs another root overrides it before starting.
  std::unique_ptr<RecordingManager> manager(ManagerDeps deps) {
    auto m = std::make_unique<RecordingManager>(std::move(deps));
    m->saver().set_meeting_name("Weekly");
    m->saver().set_recordings_root(root);
    return m;
  }

  std::filesystem::path root;
  std::shared_ptr<FakeHost> host;
};

TEST_F(RecordingManagerTest, StartSnapshotSetsTheFourSwitchesWithTheirDefaults) {
  struct Case {
    const char* name;
    std::vector<ff::FlagEntry> flags;
    bool track_restart, mixer_sample_clock, sleep_pause, truth_writer;
  };
  // In the second case MixerSampleClock holds the number 1.0, not a boolean, so it is ignored and
  // the switch takes its default of true. The other three take their flag's value from either
  // source.
  const std::vector<Case> cases = {
      {"no flags: the defaults", {}, true, true, true, false},
      {"booleans are taken, a value of another kind is not",
       {{ff::FlagName::TrackRestart, false, ff::FlagSource::LocalFile},
        {ff::FlagName::TruthWriter, true, ff::FlagSource::LocalFile},
        {ff::FlagName::MixerSampleClock, 1.0, ff::FlagSource::LocalFile},
        {ff::FlagName::SleepPause, false, ff::FlagSource::EnvOverride}},
       false, true, false, true},
  };
  for (const auto& c : cases) {
    RecordingManager m(testing::scripted_manager_deps(host));
    // Each switch is first set to the opposite of what is expected, so a switch that
    // set_start_snapshot failed to write would show up. In the first case track_restart starts
    // false and has to come back true.
    m.state()->track_restart.store(!c.track_restart);
    m.state()->mixer_sample_clock.store(!c.mixer_sample_clock);
    m.state()->sleep_pause.store(!c.sleep_pause);
    m.saver().set_truth_writer_on(!c.truth_writer);
    auto snapshot = std::make_shared<StartSnapshot>();
    snapshot->flags = c.flags;
    m.set_start_snapshot(snapshot);
    EXPECT_EQ(m.state()->track_restart.load(), c.track_restart) << c.name;
    EXPECT_EQ(m.state()->mixer_sample_clock.load(), c.mixer_sample_clock) << c.name;
    EXPECT_EQ(m.state()->sleep_pause.load(), c.sleep_pause) << c.name;
    EXPECT_EQ(m.saver().truth_writer_on(), c.truth_writer) << c.name;
  }
}

TEST_F(RecordingManagerTest, FailedSystemStreamIsTheSystemTrackFailedAtStart) {
  // The tap reads the default output's configuration; failing it fails only the system stream.
  auto broken = std::make_shared<FakeHost>();
  broken->add_device({.id = "mic", .name = "Desk Mic", .input = true, .output = false,
                      .config = {1, 48000, SampleFormat::F32, 480}, .source = FakeSource::tone(300.0)});
  // The error sits on the configuration, which is read before a stream is opened, so the output
  // fails while the microphone is untouched.
  broken->add_device({.id = "out", .name = "Speakers", .input = false, .output = true,
                      .config = {2, 48000, SampleFormat::F32, 480}, .config_error = "the server went away"});
  broken->set_default_input("mic");
  broken->set_default_output("out");
  util::testing::LogCapture logs;
  auto m = manager(testing::scripted_manager_deps(broken));
  // Losing system audio does not fail the start: it succeeds with the microphone as its one
  // stream.
  auto started = m->start_recording(input("Desk Mic"), output("Speakers"), true);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(m->active_streams(), 1u);
  // The first part of the track state is the supervisor state as a plain number, hence the casts.
  EXPECT_EQ(m->state()->track_state(Track::System).first, static_cast<std::uint32_t>(SupervisorState::Failed));
  EXPECT_EQ(m->state()->track_state(Track::Mic).first, static_cast<std::uint32_t>(SupervisorState::Healthy));
  auto infos = logs.messages(util::LogLevel::Info, kManagerTarget);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Recording manager started successfully with 1 active streams"),
            infos.end());
  m->stop_streams_and_force_flush();
}

TEST_F(RecordingManagerTest, MicrophoneThatCannotOpenFailsTheStartBeforeSystemAudio) {
  // Here the configuration reads well and the failure comes on opening the stream.
  host->add_device({.id = "busy", .name = "Busy Mic", .input = true, .output = false,
                    .config = {1, 48000, SampleFormat::F32, 480}, .build_error = "Device or resource busy"});
  auto m = manager(testing::scripted_manager_deps(host));
  auto started = m->start_recording(input("Busy Mic"), output("Default System Audio"), true);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("Device or resource busy"), std::string::npos) << started.error();
  // The microphone is opened first, so its failure ends the start before a tap stream has been
  // built.
  EXPECT_EQ(host->stream("tap"), nullptr);
  EXPECT_EQ(m->active_streams(), 0u);
  // The registry is copied out before reset() destroys the manager; the copy then shows that
  // nothing from the failed start is still live.
  auto registry = m->registry();
  m.reset();
  EXPECT_TRUE(registry.live().empty());
}

TEST_F(RecordingManagerTest, HungWakeIsGivenUpAtItsLimitAndTheStartGoesOn) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::vector<std::chrono::milliseconds> limits;
  auto deps = testing::scripted_manager_deps(host);
  // Blocks until the test releases it. The shared future is captured by value because the callable
  // has to be copyable.
  deps.wake = [released](const std::string&, capture::ResourceRegistry) {
    released.wait();
    return util::ok();
  };
  // The injected timer: the wait runs out at once, as a real one would after the limit.
  deps.wait_for_wake = [&limits](std::future<util::Status>&, std::chrono::milliseconds limit) {
    limits.push_back(limit);
    return false;
  };
  util::testing::LogCapture logs;
  auto m = manager(std::move(deps));
  auto started = m->start_recording(input("Desk Mic"), output("Default System Audio"), true);
  // Released only after the start has returned, which proves the start did not wait for the wake.
  // It comes before the assertion so that a failing test does not leave the wake blocked.
  release->set_value();
  ASSERT_TRUE(started) << started.error();
  // One entry means the start waited once, with the limit itself and not some other duration.
  EXPECT_EQ(limits, (std::vector<std::chrono::milliseconds>{WAKE_LIMIT}));
  EXPECT_EQ(WAKE_LIMIT, std::chrono::milliseconds(2000));
  EXPECT_EQ(m->active_streams(), 2u);
  EXPECT_EQ(logs.count_containing("[AUDIO_WAKE] Wake failed: did not finish within 2000 ms — proceeding anyway"), 1u);
  m->stop_streams_and_force_flush();
}

TEST_F(RecordingManagerTest, SaveFailsOnlyWhenTheMixedChannelIsMarkedFailed) {
  {
    // The recordings root is a file: the meeting folder cannot be made, and the mixed channel is marked failed.
    auto file_root = root / "not-a-folder";
    // A regular file cannot hold a subfolder, so creating the meeting folder under it fails.
    std::ofstream(file_root) << "x";
    auto m = manager(testing::scripted_manager_deps(host));
    m->saver().set_recordings_root(file_root);
    // The start succeeds even without a meeting folder; the failure surfaces only at the save.
    ASSERT_TRUE(m->start_recording(input("Desk Mic"), output("Default System Audio"), true));
    host->advance(std::chrono::milliseconds(200));
    m->stop_streams_and_force_flush();
    EXPECT_FALSE(m->save_recording_only());
  }
  {
    // An abandoned save fails too, but the mixed channel is sound: the recording's save is not failed.
    auto m = manager(testing::scripted_manager_deps(host));
    ASSERT_TRUE(m->start_recording(input("Desk Mic"), output("Default System Audio"), true));
    host->advance(std::chrono::milliseconds(200));
    m->stop_streams_and_force_flush();
    // Abandoned after the flush and before the save, so the audio has already gone through the
    // mixed channel without trouble.
    m->saver().abandon();
    auto saved = m->save_recording_only();
    EXPECT_TRUE(saved) << saved.error();
  }
}

TEST_F(RecordingManagerTest, TheTapFollowingANewDefaultOutputBecomesTheRecordingsSystemDevice) {
  host->add_device({.id = "phones", .name = "Headphones", .input = false, .output = true,
                    .config = {2, 48000, SampleFormat::F32, 480}, .source = FakeSource::tone(800.0)});
  auto m = manager(testing::scripted_manager_deps(host));
  ASSERT_TRUE(m->start_recording(input("Desk Mic"), output("Default System Audio"), true));
  ASSERT_TRUE(m->saver().meeting_folder());
  const auto metadata = *m->saver().meeting_folder() / "metadata.json";
  // Parses the file anew on each call, so the checks see what is on disk and not the manager's
  // memory.
  auto system_in_file = [&] {
    std::ifstream in(metadata);
    return util::OrderedJson::parse(in)["devices"]["system_audio"];
  };
  EXPECT_EQ(system_in_file(), "Default System Audio");
  // The checks follow without advancing the host, so the switch must have reached both the state
  // and metadata.json by the time this call returns.
  host->set_default_output("phones");
  ASSERT_TRUE(m->state()->get_system_device());
  EXPECT_EQ(m->state()->get_system_device()->name, "Headphones");
  EXPECT_EQ(system_in_file(), "Headphones");
  host->advance(std::chrono::milliseconds(200));
  m->stop_streams_and_force_flush();
  ASSERT_TRUE(m->save_recording_only());
  std::ifstream in(metadata);
  auto completed = util::OrderedJson::parse(in);
  EXPECT_EQ(completed["status"], "completed");
  EXPECT_EQ(completed["devices"]["system_audio"], "Headphones");
  // A follow that comes after the save leaves the completed record alone.
  m->saver().set_system_device_info("Default System Audio");
  EXPECT_EQ(system_in_file(), "Headphones");
}

}  // namespace
}  // namespace corvane::audio::session
