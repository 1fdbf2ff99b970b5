// Meeting detection end to end against the test services' PulseAudio daemon: the real probe polled every second,
// a parecord recorder raising the meeting offer with its countdown, and its end withdrawing the offer.
#include <fstream>

#include "audio/tests/pulse_daemon_fixture.h"
#include "detection/commands.h"
#include "consented_detection_test.h"
#include "detection_test_support.h"
#include "notifications/manager.h"
#include "notifications/testing/recording_toast_module.h"
#include "notifications/tests/notifications_test_support.h"
#include "util/process.h"

namespace corvane::detection {
namespace {

using namespace std::chrono_literals;
using notifications::testing::toast_calls;
using testing::eventually;

class DetectionDaemonTest : public testing::ConsentedDetectionTest {
 protected:
  void SetUp() override {
    if (!audio::testing::test_pulse_available()) GTEST_SKIP() << "no test PulseAudio daemon";
    ConsentedDetectionTest::SetUp();
    if (HasFatalFailure()) return;
    DetectionDeps deps;
    deps.config_file = [this] { return util::Result<std::filesystem::path>(tmp_.path() / "detection.json"); };
    std::ofstream(tmp_.path() / "detection.json")
        << R"({"check_interval_seconds": 1, "auto_record_start_enabled": true, "auto_record_start_delay_seconds": 5})";
    control = std::make_shared<DetectionControl>(std::move(deps));
    shell_->state().manage(control);
  }
  void TearDown() override {
    if (control) testing::run(shell_->runtime(), control->stop(*shell_));
    ConsentedDetectionTest::TearDown();
  }

  std::shared_ptr<DetectionControl> control;
};

std::size_t offers_titled(std::string_view title) {
  std::size_t n = 0;
  for (const auto& shown : toast_calls().shown) n += shown.title == title ? 1 : 0;
  return n;
}

TEST_F(DetectionDaemonTest, ARecorderRaisesTheOfferAndItsEndWithdrawsIt) {
  auto tested = testing::run(shell_->runtime(), control->test(*shell_));
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_EQ(*tested, "Meeting detection test successful. Platform detector initialized for: Linux (PulseAudio)");

  ASSERT_TRUE(testing::run(shell_->runtime(), control->start(*shell_)));
  auto recorder = util::ChildGuard::spawn({"/usr/bin/parecord", "-d", "virtmic", "--client-name=Standup",
                                           "--property=application.id=org.example.Standup", "/dev/null"},
                                          {.inherit_stderr = false});
  ASSERT_TRUE(recorder) << recorder.error();
  ASSERT_TRUE(eventually([] { return offers_titled("Standup - Meeting Detected") == 1; }));
  for (const auto& shown : toast_calls().shown) {
    if (shown.title == "Standup - Meeting Detected") EXPECT_EQ(shown.auto_fire_after_seconds, 5);
  }

  // Other tests may record from the same daemon: the offer is withdrawn once nothing uses the microphone.
  notifications::testing::reset_toast_module();
  recorder->kill();
  ASSERT_TRUE(eventually([&] {
    auto apps = state->current_apps->value;
    return std::none_of(apps.begin(), apps.end(), [](const DetectedApp& app) { return app.name == "Standup"; });
  }));
  if (state->current_apps->value.empty()) {
    EXPECT_TRUE(eventually([] {
      auto d = toast_calls().dismissals;
      return std::find(d.begin(), d.end(), "start_recording") != d.end();
    }));
  }
}

}  // namespace
}  // namespace corvane::detection
