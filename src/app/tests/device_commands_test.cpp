/*
 * Drives the device commands through a headless shell whose dependencies are swapped for fakes, so
 * no audio hardware is touched. Most tests fill a DeviceCommandDeps, hand it to device_commands,
 * build a shell from the result and judge the JSON that invoke returns. Time is faked in two ways:
 * the listing tests use a clock that jumps when a command sleeps, while the level meter ticks in
 * real milliseconds under a frozen wall clock. The settings test fakes the program search path
 * instead. Hooks have to be in place before the shell is built from them.
 */
#include "app/device_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/tests/core_commands_support.h"
#include "util/testing/fake_program.h"
#include "util/testing/answer_schema.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using audio::devices::AudioDevice;
using audio::devices::DeviceType;
using testing::LogCapture;
using testing::shell_with;
using util::OrderedJson;

// Its device is named differently from those of the legacy listing, so the name in an answer tells
// which source gave it. The two members are atomic because a command may run on another thread
// than the test that sets and reads them.
class FakeCatalog final : public audio::devices::DeviceCatalog {
 public:
  std::atomic<bool> snapshot{false};
  std::atomic<int> resyncs{0};
  void request_resync() override { ++resyncs; }
  bool has_snapshot() const override { return snapshot; }
  // Stays open throughout, which leaves the lack of a snapshot as the only reason for a fallback.
  bool closed() const override { return false; }
  util::Result<std::vector<AudioDevice>> list() const override {
    return std::vector<AudioDevice>{{"Catalog Mic", DeviceType::Input, "c"}};
  }
};

// A steady clock that only moves when the commands sleep.
struct ManualClock {
  // Held through shared pointers so that the installed hooks and the test look at the same
  // counters, even after the hooks have been copied along with the deps.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<int>> sleeps = std::make_shared<std::atomic<int>>(0);
  void install(DeviceCommandDeps& deps) const {
    // The lambdas capture these local copies rather than this, so they don't depend on the
    // ManualClock staying alive.
    auto ns_ = ns;
    auto sleeps_ = sleeps;
    deps.steady_now = [ns_] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_->load())); };
    // A sleep finishes without real waiting: it counts itself and moves the time on by the length
    // asked for. A wait of two seconds therefore costs the test next to nothing, yet steady_now
    // shows it in full.
    deps.sleep = [ns_, sleeps_](std::chrono::milliseconds d) -> shell::Task<void> {
      ++*sleeps_;
      *ns_ += std::chrono::nanoseconds(d).count();
      co_return;
    };
  }
};

// The listing hook writes through legacy_calls, so that integer must outlive every shell built
// from these deps. A null catalog is allowed and makes the hook answer null.
DeviceCommandDeps legacy_deps(std::shared_ptr<FakeCatalog> catalog, int* legacy_calls) {
  DeviceCommandDeps deps;
  deps.catalog = [catalog]() -> std::shared_ptr<audio::devices::DeviceCatalog> { return catalog; };
  deps.legacy_listing = [legacy_calls]() -> util::Result<std::vector<AudioDevice>> {
    ++*legacy_calls;
    return std::vector<AudioDevice>{{"Legacy Mic", DeviceType::Input, "l"}, {"Speakers", DeviceType::Output, "s"}};
  };
  return deps;
}

TEST(DeviceCommandsTest, CatalogueWithoutSnapshotFallsBackAfterTwoSeconds) {
  auto catalog = std::make_shared<FakeCatalog>();
  int legacy = 0;
  auto deps = legacy_deps(catalog, &legacy);
  ManualClock clock;
  clock.install(deps);
  LogCapture logs;
  auto shell = shell_with(device_commands(deps));

  // No snapshot ever comes, so the command asks for one resync, sleeps on the manual clock until
  // two seconds have gone by and then takes the legacy listing.
  auto answer = shell->invoke("get_audio_devices");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_ANSWER_MATCHES_SCHEMA("get_audio_devices", *answer);
  // Only the name and the type reach the answer; the third value of each AudioDevice, "l" or "s",
  // does not.
  EXPECT_EQ(util::to_compact(*answer),
            R"([{"name":"Legacy Mic","device_type":"Input"},{"name":"Speakers","device_type":"Output"}])");
  EXPECT_EQ(legacy, 1);
  EXPECT_EQ(catalog->resyncs, 1);
  EXPECT_EQ(catalog->legacy_fallbacks(), 1u);
  EXPECT_GE(clock.ns->load(), std::chrono::nanoseconds(2s).count());
  // Bounds the overshoot: the wait has to end less than 100 ms after the two seconds, so a coarse
  // polling step would fail here.
  EXPECT_LT(clock.ns->load(), std::chrono::nanoseconds(2100ms).count());
  EXPECT_EQ(logs.count_containing("[DEVICE_CATALOG] no catalog snapshot within 2s: using the legacy listing"), 1);

  // With a snapshot the catalogue answers, without waiting.
  catalog->snapshot = true;
  // The first call has already slept, so the check is against this count and not against zero.
  int sleeps_before = clock.sleeps->load();
  EXPECT_EQ(util::to_compact(*shell->invoke("get_audio_devices")), R"([{"name":"Catalog Mic","device_type":"Input"}])");
  EXPECT_EQ(clock.sleeps->load(), sleeps_before);
  EXPECT_EQ(legacy, 1);
}

TEST(DeviceCommandsTest, NoCatalogueMeansTheLegacyListingAtOnceAndItsErrorIsWrapped) {
  int legacy = 0;
  auto deps = legacy_deps(nullptr, &legacy);
  ManualClock clock;
  clock.install(deps);
  deps.catalog = []() -> std::shared_ptr<audio::devices::DeviceCatalog> { return nullptr; };
  auto shell = shell_with(device_commands(deps));
  ASSERT_TRUE(shell->invoke("get_audio_devices"));
  EXPECT_EQ(legacy, 1);
  // With no catalogue there is no snapshot to wait for, so not a single sleep may happen.
  EXPECT_EQ(clock.sleeps->load(), 0);

  deps.legacy_listing = []() -> util::Result<std::vector<AudioDevice>> { return util::fail("Connection refused"); };
  // One hook returns its failure and the other throws. Both must come out of invoke as an ordinary
  // error, made of the command's own prefix and the original message.
  deps.trigger_permission = []() -> util::Status { throw std::runtime_error("worker died"); };
  auto failing = shell_with(device_commands(deps));
  EXPECT_EQ(failing->invoke("get_audio_devices").error(), OrderedJson("Failed to list audio devices: Connection refused"));
  EXPECT_EQ(failing->invoke("trigger_microphone_permission").error(),
            OrderedJson("Failed to trigger microphone permission: worker died"));
}

TEST(DeviceCommandsTest, LevelMeterEmitsZeroLevelsUntilMeasuredAndStops) {
  // Ticks of 1 ms keep the test quick; the loop's logic is the same.
  audio::capture::LevelMeterClock clock;
  // The requested duration is ignored, but the wait is a real one. A sleep that returned at once,
  // as in ManualClock, would let the loop spin and flood the shell with events.
  clock.sleep = [](std::chrono::milliseconds) -> shell::Task<void> { co_await shell::sleep_for(1ms); };
  // A frozen wall clock makes the timestamp 1234 in each payload, so whole payloads can be
  // compared as text.
  clock.wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1234)); };
  DeviceCommandDeps deps;
  // The level source is left empty, so nothing is ever measured and the levels stay at zero.
  deps.level_meter = std::make_shared<audio::capture::LevelMeter>(audio::capture::LevelSource{}, clock);
  auto shell = shell_with(device_commands(deps));

  // Polls up to 20000 times with 1 ms between, thus for at least 20 s before giving up. It then
  // returns whatever has arrived, so the caller must check the size before indexing.
  auto wait_for_events = [&](std::size_t n) {
    const auto event = audio::capture::AUDIO_LEVELS_EVENT;
    for (int i = 0; i < 20000 && shell->events_named(event).size() < n; ++i) std::this_thread::sleep_for(1ms);
    return shell->events_named(event);
  };

  EXPECT_EQ(*shell->invoke("is_audio_level_monitoring"), OrderedJson(false));
  ASSERT_TRUE(shell->invoke("start_audio_level_monitoring", {{"deviceNames", OrderedJson::array()}}));
  const auto monitoring = shell->invoke("is_audio_level_monitoring");
  ASSERT_TRUE(monitoring) << monitoring.error().dump();
  EXPECT_EQ(*monitoring, OrderedJson(true));
  EXPECT_ANSWER_MATCHES_SCHEMA("is_audio_level_monitoring", *monitoring);
  auto events = wait_for_events(2);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(util::to_compact(events[0].payload), R"({"timestamp":1234,"levels":[]})");

  // A new start replaces the loop: its device list wins.
  ASSERT_TRUE(shell->invoke("start_audio_level_monitoring", {{"deviceNames", {"Mic A"}}}));
  // Drops the events of the first loop. From here on each one must name Mic A, so a late event of
  // the replaced loop, with its empty levels list, would fail the comparison below.
  shell->clear_events();
  events = wait_for_events(2);
  ASSERT_GE(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(util::to_compact(e.payload),
              R"({"timestamp":1234,"levels":[{"device_name":"Mic A","device_type":"input","rms_level":0.0,)"
              R"("peak_level":0.0,"is_active":false}]})");
  }

  ASSERT_TRUE(shell->invoke("stop_audio_level_monitoring"));
  EXPECT_EQ(*shell->invoke("is_audio_level_monitoring"), OrderedJson(false));
  // A tick already under way at the stop may still emit. The first pause lets it land before the
  // clear; the second is long enough for many 1 ms ticks, so a loop still running would show up.
  std::this_thread::sleep_for(20ms);
  shell->clear_events();
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(shell->events_named(audio::capture::AUDIO_LEVELS_EVENT).empty());
  // Stopping again changes nothing.
  EXPECT_EQ(*shell->invoke("stop_audio_level_monitoring"), OrderedJson(nullptr));
}

TEST(DeviceCommandsTest, LanguageChangeResetsTheEnginePromptOnlyWhenTheValueChanges) {
  int resets = 0;
  DeviceCommandDeps deps;
  deps.reset_engine_prompt = [&]() -> shell::Task<bool> {
    ++resets;
    co_return true;
  };
  LogCapture logs;
  auto shell = shell_with(device_commands(deps));
  EXPECT_EQ(*shell->invoke("get_language_preference"), OrderedJson("auto"));
  // The value is "auto" already, so setting it again must not count as a change.
  ASSERT_TRUE(shell->invoke("set_language_preference", {{"language", "auto"}}));
  EXPECT_EQ(resets, 0);
  ASSERT_TRUE(shell->invoke("set_language_preference", {{"language", "de"}}));
  EXPECT_EQ(resets, 1);
  ASSERT_TRUE(shell->invoke("set_language_preference", {{"language", "de"}}));
  EXPECT_EQ(resets, 1);
  const auto language = shell->invoke("get_language_preference");
  ASSERT_TRUE(language) << language.error().dump();
  EXPECT_EQ(*language, OrderedJson("de"));
  EXPECT_ANSWER_MATCHES_SCHEMA("get_language_preference", *language);
  // Reads the value without going through the shell, as code that has none at hand would.
  EXPECT_EQ(get_language_preference_internal(), "de");
  // Both calls with "de" are logged, the unchanged one too, while the reset line below appears
  // once.
  EXPECT_EQ(logs.count_containing("Setting language preference to: de"), 2);
  EXPECT_EQ(logs.count_containing("[T2c] Engine prompt accumulator + detected language reset on language change"), 1);
}

TEST(DeviceCommandsTest, SystemSettingsOpensTheSoundSettingsOrSaysWhatIsMissing) {
  util::testing::TempDir tmp("cz-settings-command");
  // The search path holds just the test's own folder, so no settings program of the machine can be
  // found and opened. The desktop variable is unset to keep the result the same whatever desktop
  // runs the tests.
  tmp.env().set("PATH", (tmp / "bin").string()).unset("XDG_CURRENT_DESKTOP");
  util::testing::write_argument_recorder(tmp / "bin", "gnome-control-center", tmp / "args.txt");
  auto shell = shell_with(device_commands());
  // Characters a shell would act on reach no shell: the pane does not even reach the program's arguments.
  const std::string pane = "Privacy_Microphone; touch $HOME/x `id`";
  ASSERT_EQ(*shell->invoke("open_system_settings", {{"preferencePane", pane}}), OrderedJson(nullptr));
  EXPECT_EQ(util::testing::recorded_arguments(tmp / "args.txt"), std::vector<std::string>{"sound"});

  // The search path now names a folder that is gone. The same shell has to notice, so the program
  // must be looked up on each call and not remembered.
  std::filesystem::remove_all(tmp / "bin");
  auto missing = shell->invoke("open_system_settings", {{"preferencePane", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().get<std::string>().starts_with(
      "Failed to open system settings: no sound settings program found (looked for gnome-control-center"))
      << missing.error();
}

}  // namespace
}  // namespace corvane::app
