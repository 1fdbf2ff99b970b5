// The detection commands through the dispatcher on a headless shell, with a scripted probe, a hand-driven clock
// and a settings file in a temporary folder: start and stop with their no-ops, the disabled refusal, health, the
// immediate probe with the file's ignore list, save with its clamp and retune, and the compact record.
#include "detection/commands.h"

#include <fstream>

#include "detection_test_support.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::detection {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using util::LogLevel;
using util::OrderedJson;
using util::testing::LogCapture;

constexpr std::string_view kCommandsTarget = "corvane::detection::commands";

class DetectionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : detection_commands()) ASSERT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    hooks.app_data_dir = [dir = tmp.path()] { return util::Result<fs::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    sh = std::move(*built);
    state = std::make_shared<DetectionState>();
    sh->state().manage(state);
    DetectionDeps deps;
    deps.make_platform = [this]() -> util::Result<std::shared_ptr<PlatformDetector>> {
      ++platforms_made;
      return std::shared_ptr<PlatformDetector>(probe);
    };
    deps.clock = manual.clock();
    deps.config_file = [this] { return util::Result<fs::path>(file()); };
    sh->state().manage(std::make_shared<DetectionControl>(std::move(deps)));
  }
  void TearDown() override {
    call("stop_meeting_detection");
    sh.reset();
  }

  fs::path file() const { return tmp.path() / "meeting_detection_config.json"; }
  void write_file(std::string_view text) { std::ofstream(file()) << text; }

  std::string call(const std::string& command, OrderedJson args = OrderedJson::object()) {
    auto answer = sh->invoke(command, std::move(args));
    if (answer) return util::to_compact(*answer);
    const auto& error = answer.error();
    return "error: " + (error.is_string() ? error.get<std::string>() : util::to_compact(error));
  }

  util::testing::TempDir tmp{"corvane-detection-commands"};
  ManualClock manual;
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  std::atomic<int> platforms_made{0};
  std::shared_ptr<DetectionState> state;
  std::unique_ptr<shell::HeadlessShell> sh;
};

TEST_F(DetectionCommandsTest, StartAndStopAreIdempotentAndOverlappingStartsBuildOneDetector) {
  LogCapture logs;
  EXPECT_EQ(call("get_meeting_detection_health"), R"({"degraded":false,"consecutive_failures":0})");
  EXPECT_ANSWER_MATCHES_SCHEMA("get_meeting_detection_health", call("get_meeting_detection_health"));

  // Overlapping starts: one detector, the other start a no-op.
  auto first = sh->invoke_async("start_meeting_detection", {});
  auto second = sh->invoke_async("start_meeting_detection", {});
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(platforms_made.load(), 1);
  EXPECT_EQ(call("is_meeting_detection_active"), "true");
  EXPECT_ANSWER_MATCHES_SCHEMA("is_meeting_detection_active", call("is_meeting_detection_active"));
  EXPECT_EQ(logs.count_from(kCommandsTarget, "Meeting detection already running - treating start as a no-op success"),
            1u);
  ASSERT_TRUE(eventually([&] { return probe->calls() >= 1; }));

  {
    auto current = state->current_app;
    current->value = app("org.example.A", "A");
    state->current_apps->value = {app("org.example.A", "A")};
  }
  EXPECT_EQ(call("stop_meeting_detection"), "null");
  EXPECT_EQ(call("stop_meeting_detection"), "null");
  EXPECT_EQ(logs.count_from(kCommandsTarget, "Meeting detection already stopped - treating stop as a no-op success"),
            1u);
  EXPECT_EQ(call("is_meeting_detection_active"), "false");
  EXPECT_FALSE(state->detector->value);
  EXPECT_FALSE(state->current_app->value);
  EXPECT_EQ(state->current_apps->value.size(), 1u);
}

TEST_F(DetectionCommandsTest, DisabledSettingsRefuseTheStart) {
  write_file(R"({"enabled": false})");
  EXPECT_EQ(call("start_meeting_detection"), "error: Meeting detection is disabled in settings");
  EXPECT_EQ(call("is_meeting_detection_active"), "false");
  EXPECT_EQ(platforms_made.load(), 0);
  // A file that cannot be read refuses with the reader's text.
  write_file("\xff\xfe");
  EXPECT_EQ(call("start_meeting_detection"),
            "error: Failed to read meeting detection config: stream did not contain valid UTF-8");
}

TEST_F(DetectionCommandsTest, ImmediateProbeUsesTheFilesIgnoreListAndLeavesDetectionStopped) {
  write_file(R"({"ignored_apps": ["org.example.Quiet"], "auto_record_start_enabled": true})");
  probe->push(std::vector<DetectedApp>{app("org.example.A", "A")});
  EXPECT_EQ(call("check_mic_usage_now"), R"([{"bundle_id":"org.example.A","name":"A","icon_path":null}])");
  EXPECT_EQ(probe->last_patterns(), std::vector<std::string>{"org.example.Quiet"});
  EXPECT_EQ(call("is_meeting_detection_active"), "false");
  EXPECT_EQ(state->auto_start_delay->load(), 15u);  // the temporary detector wrote the switches

  // While running, the running detector's probe is used, still with the file's list.
  ASSERT_EQ(call("start_meeting_detection"), "null");
  // The detector's own first probe comes first: on a loaded machine it could otherwise take the answer below.
  ASSERT_TRUE(eventually([&] { return probe->calls() >= 2; }));
  run(sh->runtime(), state->detector->value->set_ignored_apps({"org.example.Other"}));
  probe->push(util::fail("server went away"));
  EXPECT_EQ(call("check_mic_usage_now"), "error: Detection failed: server went away");
  EXPECT_EQ(probe->last_patterns(), std::vector<std::string>{"org.example.Quiet"});
  EXPECT_EQ(platforms_made.load(), 2);

  EXPECT_EQ(call("test_meeting_detection"),
            "\"Meeting detection test successful. Platform detector initialized for: Scripted\"");
  EXPECT_EQ(call("is_meeting_detection_active"), "true");
}

TEST_F(DetectionCommandsTest, SaveClampsWritesAndRetunesTheRunningDetector) {
  LogCapture logs;
  ASSERT_EQ(call("start_meeting_detection"), "null");
  auto config = config::meeting_detection::to_answer({});
  config["auto_record_start_enabled"] = true;
  config["auto_record_start_delay_seconds"] = 500;
  config["enabled"] = false;
  EXPECT_EQ(call("save_meeting_detection_config", {{"config", config}}), "null");
  EXPECT_EQ(state->auto_start_delay->load(), 300u);
  EXPECT_EQ(state->auto_end_delay->load(), 0u);
  EXPECT_EQ(logs.count_from(kCommandsTarget, "auto-record start: Some(300), end: None, show notifications: true"), 1u);
  EXPECT_EQ(call("is_meeting_detection_active"), "true");  // saving enabled=false does not stop it

  auto saved = config::meeting_detection::read_config_at(file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->auto_record_start_delay_seconds, 300u);
  EXPECT_FALSE(saved->enabled);
  auto expected = config::meeting_detection::to_answer(*saved);
  EXPECT_EQ(call("get_meeting_detection_config"), util::to_compact(expected));
  EXPECT_ANSWER_MATCHES_SCHEMA("get_meeting_detection_config", call("get_meeting_detection_config"));

  config["auto_record_start_enabled"] = false;
  EXPECT_EQ(call("save_meeting_detection_config", {{"config", config}}), "null");
  EXPECT_EQ(state->auto_start_delay->load(), 0u);
}

}  // namespace
}  // namespace corvane::detection
