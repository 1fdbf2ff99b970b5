#include "app/shell_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/command_table.h"
#include "detection/state.h"
#include "gateway/host/config_sections.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/answer_schema.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

struct Probe {
  int order;
};

class RecordingPlugin final : public shell::Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<std::string>* log, util::Status result = util::ok())
      : name_(std::move(name)), log_(log), result_(std::move(result)) {}
  std::string name() const override { return name_; }
  util::Status setup(shell::Shell& shell) override {
    // Early state exists before any plug-in is set up.
    log_->push_back(name_ + (shell.state().is_managed<Probe>() ? "+state" : ""));
    return result_;
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  util::Status result_;
};

TEST(ShellBuilder, PluginsInTheirOrderStateBeforeSetupAndTheFullCommandTable) {
  util::testing::TempDir tmp("shell-builder");
  const fs::path app_data = tmp / "com.corvane.zyle";
  std::vector<std::string> log;
  std::vector<std::string> order;
  auto hooks = ShellBuilder()
                   .app_data_dir([app_data] { return util::Result<fs::path>(app_data); })
                   .plugin(std::make_shared<RecordingPlugin>("log", &log))  // keeps the test's own log sink
                   .plugin(std::make_shared<RecordingPlugin>("single-instance", &log))
                   .early_state("DetectionState",
                                [&](shell::StateRegistry& s) {
                                  order.push_back("DetectionState");
                                  s.manage_new<Probe>(Probe{5});
                                })
                   .early_state("ParallelProcessorState", [&](shell::StateRegistry&) {
                     order.push_back("ParallelProcessorState");
                   })
                   .setup([&](shell::Shell&) {
                     log.push_back("setup");
                     return util::ok();
                   })
                   .build();
  ASSERT_TRUE(hooks) << hooks.error();
  EXPECT_EQ(order, (std::vector<std::string>{"ParallelProcessorState", "DetectionState"}));

  auto shell = shell::HeadlessShell::build(std::move(*hooks));
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_EQ(log, (std::vector<std::string>{"log+state", "single-instance+state", "setup"}));
  EXPECT_EQ((*shell)->plugin_setup_order(),
            (std::vector<std::string>(PLUGIN_ORDER.begin(), PLUGIN_ORDER.end())));
  // The dispatcher over the full table is installed.
  auto capture = (*shell)->invoke("get_pill_capture_status");
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_ANSWER_MATCHES_SCHEMA("get_pill_capture_status", *capture);
  EXPECT_EQ((*capture)["status"], "unsupported");
  // The job list commands are built: without a job manager they ask for one.
  for (const char* name : {"jobs_list", "jobs_clear_completed", "jobs_reconcile_orphans", "jobs_has_local_whisper_active",
                           "jobs_resume", "jobs_cancel", "jobs_cancel_and_wait", "jobs_pause_all_pausable"}) {
    auto answer = (*shell)->invoke(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_NE(answer.error(), util::OrderedJson(COMMAND_NOT_AVAILABLE)) << name;
  }
  EXPECT_EQ((*shell)->invoke("jobs_listt").error(), util::OrderedJson("Command jobs_listt not found"));
}

TEST(ShellBuilder, TheDefaultsRegisterTheDetectionState) {
  util::testing::TempDir tmp("shell-builder");
  const fs::path app_data = tmp / "com.corvane.zyle";
  std::vector<std::string> log;
  auto hooks = ShellBuilder()
                   .app_data_dir([app_data] { return util::Result<fs::path>(app_data); })
                   .plugin(std::make_shared<RecordingPlugin>("log", &log))
                   .build();
  ASSERT_TRUE(hooks) << hooks.error();
  auto shell = shell::HeadlessShell::build(std::move(*hooks));
  ASSERT_TRUE(shell) << shell.error();
  auto state = (*shell)->state().try_get<detection::DetectionState>();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->offers_enabled->load());
  EXPECT_FALSE(state->detection_active->load());

  // The gateway's meeting-detection writes reach the detector of this very state.
  struct SilentProbe final : detection::PlatformDetector {
    util::Result<std::vector<detection::DetectedApp>> detect_mic_usage_blocking(
        const std::vector<std::string>&) override {
      return std::vector<detection::DetectedApp>{};
    }
    std::string_view platform_name() const override { return "Silent"; }
    void reinitialize() override {}
  };
  state->detector->value = std::make_shared<detection::MicrophoneDetector>(std::make_shared<SilentProbe>());
  auto update = (*shell)->state().try_get<gateway::RunningDetectorUpdate>();
  ASSERT_TRUE(update && update->apply);
  config::meeting_detection::MeetingDetectionConfig config;
  config.auto_record_start_enabled = true;
  config.auto_record_start_delay_seconds = 3;
  std::promise<void> applied;
  (*shell)->runtime().spawn_task([&]() -> shell::Task<void> {
    auto applying = update->apply(config);
    co_await std::move(applying);
    applied.set_value();
  });
  ASSERT_EQ(applied.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(state->auto_start_delay->load(), 3u);
  state->detector->value.reset();
}

TEST(ShellBuilder, UnknownNamesAndFailingPluginsFailTheBuild) {
  util::testing::TempDir tmp("shell-builder");
  const fs::path app_data = tmp / "com.corvane.zyle";
  std::vector<std::string> log;
  EXPECT_FALSE(ShellBuilder().plugin(std::make_shared<RecordingPlugin>("telemetry", &log)).build());
  EXPECT_FALSE(ShellBuilder().early_state("AppState", [](shell::StateRegistry&) {}).build());

  auto hooks = ShellBuilder()
                   .app_data_dir([app_data] { return util::Result<fs::path>(app_data); })
                   .plugin(std::make_shared<RecordingPlugin>("log", &log, util::fail("cannot open log file")))
                   .plugin(std::make_shared<RecordingPlugin>("dialog", &log))
                   .build();
  ASSERT_TRUE(hooks);
  auto shell = shell::HeadlessShell::build(std::move(*hooks));
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error(), "failed to build the application: cannot open log file");
  EXPECT_EQ(log, (std::vector<std::string>{"log"}));  // later plug-ins are not set up
}

}  // namespace
}  // namespace corvane::app
