// Saved meeting-detection settings handed to the detector slot: with no detector nothing changes; with one, the
// ignore list, the bounded interval, the countdowns (0 when off) and the offer switch are applied.
#include "detection/config_update.h"

#include "detection_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::detection {
namespace {

using namespace testing;
using util::testing::LogCapture;

TEST(RunningDetectorConfig, AppliesToTheDetectorInTheSlotOnly) {
  shell::Runtime runtime{2, 4};
  DetectionState state;
  config::meeting_detection::MeetingDetectionConfig config;
  config.auto_record_start_enabled = true;
  config.auto_record_start_delay_seconds = 3;
  config.auto_record_end_enabled = false;
  config.auto_record_end_delay_seconds = 45;
  config.check_interval_seconds = 0;
  config.show_notifications = false;
  config.ignored_apps = {"org.example.Recorder"};
  {
    LogCapture logs;
    run(runtime, update_running_detector_config(state, config));
    EXPECT_EQ(logs.count_containing("Detector not currently running, config will be applied on next start"), 1u);
    EXPECT_EQ(state.auto_start_delay->load(), 0u);
    EXPECT_TRUE(state.offers_enabled->load());
  }

  state.detector->value = std::make_shared<MicrophoneDetector>(std::make_shared<ScriptedProbe>());
  LogCapture logs;
  run(runtime, update_running_detector_config(state, config));
  EXPECT_EQ(logs.count_containing("Updated ignored apps list: 1 apps"), 1u);
  EXPECT_EQ(logs.count_containing("Updated check interval to 1 seconds"), 1u);
  EXPECT_EQ(logs.count_containing("Updated running detector with new config: 1 ignored apps, check interval: 1s, "
                                  "auto-record start: Some(3), end: None, show notifications: false"),
            1u);
  EXPECT_EQ(state.auto_start_delay->load(), 3u);
  EXPECT_EQ(state.auto_end_delay->load(), 0u);
  EXPECT_FALSE(state.offers_enabled->load());

  config.check_interval_seconds = 600;
  config.auto_record_end_enabled = true;
  run(runtime, update_running_detector_config(state, config));
  EXPECT_EQ(logs.count_containing("Updated check interval to 60 seconds"), 1u);
  EXPECT_EQ(state.auto_end_delay->load(), 45u);
  state.detector->value.reset();
}

}  // namespace
}  // namespace corvane::detection
