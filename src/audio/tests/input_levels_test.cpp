#include "audio/capture/input_levels.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/testing/pulse_test_daemon.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::capture {
namespace {

using namespace std::chrono_literals;

TEST(InputLevelsPulse, AHalfScaleSineReadsItsRmsAndPeakAndUnknownNamesReadNothing) {
  if (!testing::pulse_daemon_available()) GTEST_SKIP() << "no test PulseAudio daemon (CORVANE_TEST_PULSE)";
  // This test's own output and the microphone behind it, so that other tests' playback cannot mix in.
  testing::LoadedModule sink({"module-null-sink", "sink_name=levels_sink"});
  testing::LoadedModule mic({"module-remap-source", "source_name=levels_mic", "master=levels_sink.monitor"});
  ASSERT_TRUE(sink.loaded() && mic.loaded());
  util::testing::TempDir dir;
  auto tone = dir.path() / "tone.wav";
  testing::write_sine_wav(tone, 3.0, 0.5);

  InputLevels levels;
  ASSERT_TRUE(levels.watch({"levels_mic", "No Such Mic"}));
  auto player = testing::paplay("levels_sink", tone);
  ASSERT_TRUE(player);
  std::optional<InputLevel> level;
  for (int i = 0; i < 300; ++i) {
    level = levels.read("levels_mic");
    if (level && level->rms > 0.2f) break;
    std::this_thread::sleep_for(10ms);
  }
  // Let a few full windows of the steady tone pass.
  std::this_thread::sleep_for(400ms);
  level = levels.read("levels_mic");
  ASSERT_TRUE(level);
  EXPECT_NEAR(level->rms, 0.3536f, 0.05f);
  EXPECT_NEAR(level->peak, 0.50f, 0.02f);
  EXPECT_FALSE(levels.read("No Such Mic"));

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
