#include "audio/capture/system_audio_detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "audio/testing/pulse_test_daemon.h"
#include "audio/tests/pulse_daemon_fixture.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::capture {
namespace {

using namespace std::chrono_literals;
using D = SystemAudioDecision;
using Clock = SystemAudioTracker::Clock;

TEST(SystemAudioTracker, DebouncesAndFollowsTheDefaultOutput) {
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::string> output;
    bool running;
    D expected;
  };
  const Step steps[] = {
      {0ms, "speakers", false, D::None},      // the initial reading only sets the state
      {100ms, "speakers", true, D::None},     // within 500 ms of the start
      {700ms, "speakers", true, D::Started},  // the same reading later counts
      {900ms, "speakers", false, D::None},    // a stop within 500 ms is ignored...
      {1300ms, "speakers", true, D::None},    // ... and the state stayed playing
      {1400ms, "speakers", false, D::Stopped},
      {1600ms, "speakers", true, D::None},    // a start within 500 ms of the stop is ignored
      {2000ms, "headset", false, D::None},    // moving to a silent output reports nothing
      {2100ms, "speakers", true, D::Started}, // moving to a playing output reports a start
      {2700ms, "headset", false, D::None},    // moving away from it to a silent one: no stop
      {2800ms, "headset", true, D::None},     // within 500 ms of the move's accepted change
      {3300ms, "headset", true, D::Started},
      {3900ms, std::nullopt, true, D::None},  // no default output: not playing, and not a stop
  };
  const auto origin = Clock::time_point(10s);
  SystemAudioTracker tracker(origin);
  for (const auto& s : steps) {
    EXPECT_EQ(tracker.observe(s.output, s.running, origin + s.at), s.expected) << s.at.count() << " ms";
  }
  EXPECT_FALSE(tracker.running());
}

TEST(SystemAudioTracker, ApplicationNamesOfUncorkedStreams) {
  std::vector<PlaybackStream> streams = {
      {"Browser", 10, false}, {std::nullopt, 4242, false}, {"Paused player", 11, true},
      {std::nullopt, std::nullopt, false}, {"", 77, false}, {"Browser", 12, false},
  };
  EXPECT_EQ(playing_app_names(streams),
            (std::vector<std::string>{"Browser", "Process 4242", "Process 77", "Browser"}));
}

// Against the test daemon: two null sinks of this test's own.
class Events {
 public:
  void add(const SystemAudioEvent& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  std::vector<SystemAudioEvent> get() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) const {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
      if (get().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return get().size() >= n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SystemAudioEvent> events_;
};

std::optional<std::string> default_sink() {
  auto info = testing::pactl({"get-default-sink"});
  if (!info) return std::nullopt;
  return info->substr(0, info->find('\n'));
}

TEST(SystemAudioDetectorPulse, ReportsPlaybackOnTheDefaultSinkOnlyAndNothingAfterStop) {
  if (!testing::pulse_daemon_available()) GTEST_SKIP() << "no test PulseAudio daemon (CORVANE_TEST_PULSE)";
  // A daemon of its own: this test changes the default sink, which tests running beside it rely on.
  testing::PrivatePulseDaemon daemon({"module-null-sink sink_name=detector_base"});
  if (!daemon.ready()) GTEST_SKIP() << "no private PulseAudio daemon";
  testing::LoadedModule play_sink({"module-null-sink", "sink_name=detector_play"});
  testing::LoadedModule other_sink({"module-null-sink", "sink_name=detector_other"});
  ASSERT_TRUE(play_sink.loaded() && other_sink.loaded());
  auto previous_default = default_sink();
  ASSERT_TRUE(testing::pactl({"set-default-sink", "detector_play"}));
  util::testing::TempDir dir;
  auto short_tone = dir.path() / "short.wav";
  auto long_tone = dir.path() / "long.wav";
  testing::write_sine_wav(short_tone, 1.5, 0.3);
  testing::write_sine_wav(long_tone, 3.0, 0.3);

  // Every reading is a second after the last: the debounce never hides a change here.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  SystemAudioDetector detector([ticks] { return Clock::time_point(std::chrono::seconds(++*ticks)); });
  Events events;
  ASSERT_TRUE(detector.start([&](const SystemAudioEvent& e) { events.add(e); }));
  EXPECT_TRUE(detector.running());
  ASSERT_TRUE(detector.start([](const SystemAudioEvent&) { FAIL() << "a second start installs nothing"; }));

  {
    auto player = testing::paplay("detector_play", short_tone);
    ASSERT_TRUE(player);
    ASSERT_TRUE(events.wait_for(1, 3s));
    ASSERT_TRUE(player->wait_for(5s));
  }
  ASSERT_TRUE(events.wait_for(2, 3s));
  auto seen = events.get();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, SystemAudioEvent::Kind::Started);
  ASSERT_FALSE(seen[0].apps.empty());
  EXPECT_NE(std::find(seen[0].apps.begin(), seen[0].apps.end(), "paplay"), seen[0].apps.end());
  EXPECT_EQ(seen[1], (SystemAudioEvent{SystemAudioEvent::Kind::Stopped, {}}));

  // Playback on a sink that is not the default is not heard until that sink becomes the default.
  {
    auto player = testing::paplay("detector_other", long_tone);
    ASSERT_TRUE(player);
    EXPECT_FALSE(events.wait_for(3, 800ms));
    ASSERT_TRUE(testing::pactl({"set-default-sink", "detector_other"}));
    ASSERT_TRUE(events.wait_for(3, 3s));
    EXPECT_EQ(events.get()[2].kind, SystemAudioEvent::Kind::Started);
    ASSERT_TRUE(player->wait_for(5s));
  }
  ASSERT_TRUE(events.wait_for(4, 3s));
  EXPECT_EQ(events.get()[3].kind, SystemAudioEvent::Kind::Stopped);

  detector.stop();
  EXPECT_FALSE(detector.running());
  detector.stop();
  {
    auto player = testing::paplay("detector_other", short_tone);
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->wait_for(5s));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events.get().size(), 4u);
  if (previous_default) (void)testing::pactl({"set-default-sink", *previous_default});
}

TEST(SystemAudioDetectorPulse, WithoutASoundServerStartFails) {
  util::testing::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:/nonexistent/corvane-no-pulse");
  SystemAudioDetector detector;
  auto started = detector.start([](const SystemAudioEvent&) {});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("Failed to connect to PulseAudio"), std::string::npos) << started.error();
  EXPECT_FALSE(detector.running());
}

}  // namespace
}  // namespace corvane::audio::capture
