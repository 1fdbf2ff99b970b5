#include "audio/capture/input_levels.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/testing/pulse_test_daemon.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::capture {
namespace {

using namespace std::chrono_literals;

// Waits until `name` reads a level for which `done` holds; the last reading either way.
template <typename Done>
std::optional<InputLevel> read_until(const InputLevels& levels, const std::string& name, Done done) {
  std::optional<InputLevel> level;
  for (int i = 0; i < 300; ++i) {
    level = levels.read(name);
    if (level && done(*level)) break;
    std::this_thread::sleep_for(10ms);
  }
  return level;
}

TEST(InputLevelsPulse, BothSidesRiseWithAToneAndFallInSilenceAndUnknownNamesReadNothing) {
  if (!testing::pulse_daemon_available()) GTEST_SKIP() << "no test PulseAudio daemon (CORVANE_TEST_PULSE)";
  // This test's own output (the system side, watched by the name the user sees) and the microphone behind it, so
  // that other tests' playback cannot mix in.
  testing::LoadedModule sink(
      {"module-null-sink", "sink_name=levels_sink", "sink_properties=device.description=Levels-Output"});
  testing::LoadedModule mic({"module-remap-source", "source_name=levels_mic", "master=levels_sink.monitor"});
  ASSERT_TRUE(sink.loaded() && mic.loaded());
  util::testing::TempDir dir;
  auto tone = dir.path() / "tone.wav";
  testing::write_sine_wav(tone, 1.5, 0.5);

  InputLevels levels;
  ASSERT_TRUE(levels.watch({"levels_mic", "Levels-Output", "No Such Mic"}));
  auto player = testing::paplay("levels_sink", tone);
  ASSERT_TRUE(player);
  for (const std::string name : {"levels_mic", "Levels-Output"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(read_until(levels, name, [](const InputLevel& l) { return l.rms > 0.2f; }));
  }
  // Let a few full windows of the steady tone pass.
  std::this_thread::sleep_for(300ms);
  for (const std::string name : {"levels_mic", "Levels-Output"}) {
    SCOPED_TRACE(name);
    auto level = levels.read(name);
    ASSERT_TRUE(level);
    EXPECT_NEAR(level->rms, 0.3536f, 0.05f);
    EXPECT_NEAR(level->peak, 0.50f, 0.02f);
  }
  EXPECT_FALSE(levels.read("No Such Mic"));

  // Once the tone has ended, the output plays silence and both meters fall.
  for (const std::string name : {"levels_mic", "Levels-Output"}) {
    SCOPED_TRACE(name);
    auto level = read_until(levels, name, [](const InputLevel& l) { return l.rms < 0.01f; });
    ASSERT_TRUE(level);
    EXPECT_LT(level->rms, 0.01f);
  }

  levels.unwatch();
  EXPECT_FALSE(levels.read("levels_mic"));
}

TEST(InputLevelsPulse, WithoutASoundServerWatchingFails) {
  util::testing::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:/nonexistent/corvane-no-pulse");
  InputLevels levels;
  EXPECT_FALSE(levels.watch({"Mic"}));
  EXPECT_FALSE(levels.read("Mic"));
}

}  // namespace
}  // namespace corvane::audio::capture
