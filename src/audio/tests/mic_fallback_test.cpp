/*
 * Drives the fallback from a vanished microphone to the system's default input, with every outside
 * service replaced by a scripted one. The fixture queues the answers of the default-input reads
 * and the swaps, runs the fallback to its end on a headless shell, and records waits, wakes, swaps
 * and emitted events. The tests then compare the result with those records. The flag
 * MIC_SWAP_IN_PROGRESS is shared by all of them, so its state before and after a run matters.
 */
#include "audio/session/mic_fallback.h"

#include <gtest/gtest.h>

#include <deque>

#include "audio/tests/session_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::session {
namespace {

using namespace std::chrono_literals;
using devices::AudioDevice;

struct FallbackFixture {
  std::unique_ptr<shell::HeadlessShell> shell = testing::session_shell();
  std::shared_ptr<RecordingState> state = RecordingState::create();
  bool live = true;
  std::deque<util::Result<std::string>> defaults;  // answers of the default-input reads, in order
  std::deque<util::Result<void>> swaps;            // answers of do_mic_swap (then success)
  std::vector<std::string> swapped_to;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> woke;
  std::function<void()> before_swap;

  // The swap flag outlives a fixture, so it is cleared first; a value left over from another test
  // would make the fallback skip. The recording then starts with "USB Mic" as its current
  // microphone.
  FallbackFixture() {
    MIC_SWAP_IN_PROGRESS.store(false);
    state->set_microphone_device(
        std::make_shared<AudioDevice>(AudioDevice{"USB Mic", devices::DeviceType::Input, "usb"}));
    state->set_system_device(
        std::make_shared<AudioDevice>(AudioDevice{"Speakers", devices::DeviceType::Output, "spk"}));
    state->start_recording();
  }

  FallbackResult run(std::string vanished = "USB Mic") {
    MicSwapServices s;
    s.capture_live = [this] { return live; };
    s.emitter = shell.get();
    // Notes the requested delay and returns at once, so the tests check the timing without
    // spending it.
    s.sleep = [this](std::chrono::milliseconds d) -> shell::Task<void> {
      waits.push_back(d);
      co_return;
    };
    // An empty queue means opposite things in the two scripts: here the read fails, while
    // do_mic_swap succeeds. A test must therefore queue each default it expects to be read.
    s.default_input_name = [this]() -> shell::Task<util::Result<std::string>> {
      if (defaults.empty()) co_return util::fail("no default input");
      auto answer = defaults.front();
      defaults.pop_front();
      co_return answer;
    };
    // Waking fails in every run, so each switch in these tests also shows that the swap does not
    // depend on it.
    s.wake_audio_connection = [this](std::string device) -> shell::Task<util::Result<void>> {
      woke.push_back(device);
      co_return util::fail("route asleep");
    };
    s.do_mic_swap = [this](std::string device) -> shell::Task<util::Result<void>> {
      if (before_swap) before_swap();
      swapped_to.push_back(device);
      if (swaps.empty()) co_return util::Result<void>{};
      auto answer = swaps.front();
      swaps.pop_front();
      co_return answer;
    };
    auto st = state;
    return testing::run_task<FallbackResult>(*shell, [s, vanished, st]() {
      return trigger_mic_fallback_to_default(s, vanished, st);
    });
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) out.push_back(e.event + " " + util::to_compact(e.payload));
    return out;
  }
};

TEST(MicFallback, SkipsWhenNotLiveMovedOrAlreadySwapping) {
  {
    FallbackFixture f;
    f.live = false;
    EXPECT_EQ(f.run(), FallbackResult::Skipped);
  }
  {
    FallbackFixture f;
    // The recording's microphone is "USB Mic", so the loss of "Old Headset" no longer concerns it
    // and no swap is tried.
    EXPECT_EQ(f.run("Old Headset"), FallbackResult::AlreadyMoved);
    EXPECT_TRUE(f.swapped_to.empty());
  }
  {
    FallbackFixture f;
    MIC_SWAP_IN_PROGRESS.store(true);
    EXPECT_EQ(f.run(), FallbackResult::Skipped);
    EXPECT_TRUE(MIC_SWAP_IN_PROGRESS.load());  // the other swap still owns it
    MIC_SWAP_IN_PROGRESS.store(false);
    EXPECT_TRUE(f.events().empty());
  }
}

TEST(MicFallback, SwitchesToTheNewDefaultOnceTheServerLetsGoOfTheVanishedOne) {
  FallbackFixture f;
  f.defaults = {std::string("USB Mic"), std::string("Laptop Mic")};
  util::testing::LogCapture logs;
  EXPECT_EQ(f.run(), FallbackResult::Switched);
  // 150 ms pass before the first read. That read still names the vanished device, so another 300
  // ms pass before the second, which names "Laptop Mic".
  EXPECT_EQ(f.waits, (std::vector<std::chrono::milliseconds>{150ms, 300ms}));
  EXPECT_EQ(f.woke, std::vector<std::string>{"Speakers"});  // a failed wake does not stop the swap
  EXPECT_EQ(logs.count_containing("Pre-swap audio wake failed: route asleep — proceeding anyway"), 1u);
  EXPECT_EQ(f.swapped_to, std::vector<std::string>{"Laptop Mic"});
  EXPECT_EQ(f.events(), std::vector<std::string>{R"(mic-device-switched {"device_name":"Laptop Mic"})"});
  EXPECT_FALSE(MIC_SWAP_IN_PROGRESS.load());
}

TEST(MicFallback, ReportsADefaultThatStillNamesTheVanishedDeviceOrCannotBeRead) {
  struct Case {
    std::deque<util::Result<std::string>> defaults;
    std::string event;
  };
  const Case cases[] = {
      {{std::string("USB Mic"), std::string("USB Mic")},
       R"(mic-swap-failed {"error":"System default input still reports disconnected device after retry","device_name":"USB Mic"})"},
      {{util::fail("server gone")},
       R"(mic-swap-failed {"error":"Failed to query default input: server gone","device_name":"USB Mic"})"},
      {{std::string("USB Mic"), util::fail("server gone")},
       R"(mic-swap-failed {"error":"Failed to re-query default input: server gone","device_name":"USB Mic"})"},
  };
  // In all three cases no replacement is known, so no swap is tried and the event names the
  // vanished device. The flag must still be released, or later fallbacks would be skipped.
  for (const auto& c : cases) {
    FallbackFixture f;
    f.defaults = c.defaults;
    EXPECT_EQ(f.run(), FallbackResult::Failed);
    EXPECT_TRUE(f.swapped_to.empty());
    EXPECT_EQ(f.events(), std::vector<std::string>{c.event});
    EXPECT_FALSE(MIC_SWAP_IN_PROGRESS.load());
  }
}

TEST(MicFallback, RetriesAFailedSwapOnceAfterHalfASecond) {
  {
    FallbackFixture f;
    f.defaults = {std::string("Laptop Mic")};
    f.swaps = {util::fail("device busy")};
    util::testing::LogCapture logs;
    EXPECT_EQ(f.run(), FallbackResult::Switched);
    EXPECT_EQ(logs.count_containing("[HOT_SWAP] First attempt failed: device busy — retrying in 500ms"), 1u);
    // The first read already names another device, so the 300 ms re-read wait is missing and only
    // the retry delay follows.
    EXPECT_EQ(f.waits, (std::vector<std::chrono::milliseconds>{150ms, 500ms}));
    EXPECT_EQ(f.events(), std::vector<std::string>{R"(mic-device-switched {"device_name":"Laptop Mic"})"});
  }
  {
    FallbackFixture f;
    f.defaults = {std::string("Laptop Mic")};
    f.swaps = {util::fail("device busy"), util::fail("device gone")};
    EXPECT_EQ(f.run(), FallbackResult::Failed);
    // The event carries the error of the second attempt, not the first, and names the device that
    // could not be opened.
    EXPECT_EQ(f.events(),
              std::vector<std::string>{R"(mic-swap-failed {"error":"device gone","device_name":"Laptop Mic"})"});
    EXPECT_FALSE(MIC_SWAP_IN_PROGRESS.load());
  }
}

TEST(MicFallback, ASwapThatMeetsTheEndOfItsRecordingIsDroppedQuietly) {
  FallbackFixture f;
  f.defaults = {std::string("Laptop Mic")};
  f.swaps = {util::fail("stream open failed")};
  // Ends the recording in the middle of the swap, just before the failure is returned. The failure
  // is then neither retried nor reported to the user interface; only a log line remains.
  f.before_swap = [&] { f.state->stop_recording(); };
  util::testing::LogCapture logs;
  EXPECT_EQ(f.run(), FallbackResult::Failed);
  EXPECT_EQ(f.swapped_to.size(), 1u);
  EXPECT_EQ(logs.count_containing("[HOT_SWAP] Mic swap dropped: stream open failed - its recording ended"), 1u);
  EXPECT_TRUE(f.events().empty());
}

}  // namespace
}  // namespace corvane::audio::session
