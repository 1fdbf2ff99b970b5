#include "analytics/meeting_end_report.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "shell/runtime.h"
#include "util/testing/log_capture.h"

namespace corvane::analytics {
namespace {

using namespace std::chrono_literals;

class MeetingEndReportTest : public ::testing::Test {
 protected:
  // Waits (without asserting a timing) for a log line.
  bool wait_for(const util::testing::LogCapture& logs, std::string_view text) {
    // Gives up after 1000 sleeps of 5 ms, about 5 s, so a missing line fails the test instead of
    // hanging it.
    for (int i = 0; i < 1000; ++i) {
      if (logs.count_containing(text) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  audio::session::MeetingEndedMetrics metrics() {
    audio::session::MeetingEndedMetrics m;
    m.total_duration_s = 61.5;
    m.active_duration_s = 60.0;
    m.pause_duration_s = 1.5;
    m.chunks_processed = 12;
    m.live_segments = 7;
    m.provider = "localWhisper";
    m.mic_device_type = "Bluetooth";
    m.system_device_type = "Unknown";
    return m;
  }

  // Declared before the runtime, so that work still waiting on it when a test ends is joined first.
  std::mutex gate_;
  shell::Runtime runtime_{2, 4};
};

TEST_F(MeetingEndReportTest, ReadsTheModelsAndSendsTheEvent) {
  std::promise<util::MeetingEndedValues> sent;
  MeetingEndServices services;
  services.transcription_model = [] { return std::optional<std::string>("large-v3"); };
  services.summary_model = [] { return std::optional<SummaryModel>(SummaryModel{"ollama", "llama3"}); };
  services.send = [&sent](const util::MeetingEndedValues& v) {
    sent.set_value(v);
    return util::ok();
  };
  util::testing::LogCapture logs;
  report_meeting_ended(runtime_, metrics(), services);
  // Blocks until send has run. The success line follows send's return, so it may not be there yet
  // and is waited for below.
  const auto values = sent.get_future().get();
  EXPECT_EQ(values.transcription_provider, "localWhisper");
  EXPECT_EQ(values.transcription_model, "large-v3");
  EXPECT_EQ(values.summary_provider, "ollama");
  EXPECT_EQ(values.summary_model, "llama3");
  EXPECT_EQ(values.total_duration_seconds, 61.5);
  EXPECT_EQ(values.transcript_segments_count, 7u);
  EXPECT_EQ(values.microphone_device_type, "Bluetooth");
  EXPECT_TRUE(wait_for(logs, "Metrics tracked successfully for meeting end"));
}

TEST_F(MeetingEndReportTest, LateReadsCountAsUnknownAndALateSendIsAbandoned) {
  // Shared rather than captured by reference, because send can still be running when the test body
  // ends.
  auto sent = std::make_shared<std::promise<util::MeetingEndedValues>>();
  // Held from before the report starts, so the transcription read cannot finish within the 50 ms
  // limit and its "late" is never used.
  std::unique_lock hold(gate_);
  MeetingEndServices services;
  services.limit = 50ms;
  services.transcription_model = [this]() -> std::optional<std::string> {
    std::lock_guard wait(gate_);
    return "late";
  };
  services.summary_model = [] { return std::optional<SummaryModel>(); };  // nothing stored
  services.send = [sent, this](const util::MeetingEndedValues& v) {
    // The values are handed over before blocking, so the test can check them while send hangs past
    // the limit.
    sent->set_value(v);
    std::lock_guard wait(gate_);
    return util::ok();
  };
  util::testing::LogCapture logs;
  report_meeting_ended(runtime_, metrics(), services);
  const auto values = sent->get_future().get();
  EXPECT_EQ(values.transcription_model, "unknown");
  EXPECT_EQ(values.summary_provider, "unknown");
  EXPECT_EQ(values.summary_model, "unknown");
  EXPECT_TRUE(wait_for(logs, "Metrics timeout - skipping to prevent hang"));
  EXPECT_EQ(logs.count_containing("[STOP] transcript config read timed out after 30 s"), 1u);
  // The summary read answered in time with nothing stored, so its fields are "unknown" without a
  // timeout line.
  EXPECT_EQ(logs.count_containing("[STOP] model config read timed out after 30 s"), 0u);
  // Opened only after the checks; it frees the blocked read and send so that the runtime can join
  // them.
  hold.unlock();
}

TEST_F(MeetingEndReportTest, AFailedSendIsAWarning) {
  // Only send is set here. The error text of its status must appear in the logged line.
  MeetingEndServices services;
  services.send = [](const util::MeetingEndedValues&) { return util::Status(util::fail("no route")); };
  util::testing::LogCapture logs;
  report_meeting_ended(runtime_, metrics(), services);
  EXPECT_TRUE(wait_for(logs, "Failed to track metrics: no route"));
}

}  // namespace
}  // namespace corvane::analytics
