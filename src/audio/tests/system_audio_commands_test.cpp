/*
 * Invokes the system audio commands by name through a headless shell and compares their JSON
 * answers and error texts. The commands are built either with default dependencies, which reach
 * for the real sound server or audio host, or with a SystemAudioCommandDeps whose functions are
 * replaced by lambdas, so success and failure can both be produced without a server. Monitoring
 * state carries over from one invoke to the next, so the order of the start, status and stop calls
 * matters.
 */
#include "audio/capture/system_audio_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "audio/tests/session_test_support.h"
#include "util/testing/answer_schema.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::capture {
namespace {

using util::OrderedJson;

std::unique_ptr<shell::HeadlessShell> shell_with(std::vector<shell::CommandEntry> entries) {
  return audio::testing::session_shell(std::filesystem::temp_directory_path(), std::move(entries));
}

// Tests against a live server are opt-in: only the exact value "1" counts, so an unset variable,
// an empty one or "true" gives false. The null check comes first because a std::string must not be
// built from a null pointer.
bool pulse_available() {
  const char* flag = std::getenv("CORVANE_TEST_PULSE");
  return flag && std::string(flag) == "1";
}

TEST(AudioCommandsTest, PermissionsAndChecksFollowTheSoundServer) {
  struct Case {
    bool server;
    const char* permission;
    bool checks;
  };
  // The row with a server is skipped unless the environment opts in; the row without one runs
  // everywhere.
  for (auto c : {Case{true, "granted", true}, Case{false, "unknown", false}}) {
    if (c.server && !pulse_available()) continue;
    util::testing::ScopedEnv env;
    // Points the PulseAudio client at a socket path that does not exist, so connecting fails even
    // on a machine with a running sound server. It has to be set before the commands run.
    if (!c.server) env.set("PULSE_SERVER", "unix:/nonexistent/corvane-no-pulse");
    auto shell = shell_with(system_audio_commands());
    EXPECT_EQ(*shell->invoke("get_system_audio_permission"), OrderedJson(c.permission));
    EXPECT_EQ(*shell->invoke("check_screen_recording_permission_command"), OrderedJson(c.checks));
    EXPECT_EQ(*shell->invoke("check_system_audio_permissions_command"), OrderedJson(c.checks));
    // On success a trigger answers JSON null, which is still a value: the result itself must hold
    // an answer, and that answer must be null.
    for (const char* trigger : {"trigger_system_audio_permission_command", "request_screen_recording_permission_command"}) {
      auto answer = shell->invoke(trigger);
      if (c.server) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->is_null());
      } else {
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().get<std::string>().find("Failed to connect to PulseAudio"), std::string::npos);
      }
    }
    auto devices = shell->invoke("list_system_audio_devices_command");
    if (c.server) {
      ASSERT_TRUE(devices) << devices.error();
      EXPECT_GE(devices->size(), 2u);  // the test daemon's two null sinks
    } else {
      ASSERT_FALSE(devices);
      // rfind with position 0 can match only at the start, so this is a prefix test. The
      // underlying reason after the colon may vary.
      EXPECT_EQ(devices.error().get<std::string>().rfind("Failed to list system audio devices: ", 0), 0u);
    }
    // The steps build on each other: the first start activates monitoring, the second is refused
    // because of it, the status then reads true, and stop clears it again for the shared checks
    // below.
    auto monitoring = shell->invoke("start_system_audio_monitoring");
    if (c.server) {
      ASSERT_TRUE(monitoring) << monitoring.error();
      EXPECT_EQ(shell->invoke("start_system_audio_monitoring").error(),
                OrderedJson("System audio monitoring is already active"));
      EXPECT_EQ(*shell->invoke("get_system_audio_monitoring_status"), OrderedJson(true));
      ASSERT_TRUE(shell->invoke("stop_system_audio_monitoring"));
    } else {
      ASSERT_FALSE(monitoring);
      EXPECT_EQ(monitoring.error().get<std::string>().rfind("Failed to start system audio monitoring: ", 0), 0u);
    }
    // Both rows arrive here inactive, one after a stop and the other after a failed start, so a
    // start that fails must not leave the status at true.
    EXPECT_EQ(*shell->invoke("get_system_audio_monitoring_status"), OrderedJson(false));
    EXPECT_EQ(shell->invoke("stop_system_audio_monitoring").error(), OrderedJson("System audio monitoring is not active"));
  }
}

TEST(AudioCommandsTest, PermissionAnswersHaveThePagesShapesWithAndWithoutASoundServer) {
  for (bool reachable : {true, false}) {
    SystemAudioCommandDeps deps;
    // The failure is wrapped in util::Status to give both arms of the conditional a common type.
    deps.probe_capture = [reachable] { return reachable ? util::ok() : util::Status(util::fail("no server")); };
    deps.list_devices = [reachable]() -> util::Result<std::vector<audio::devices::AudioDevice>> {
      if (!reachable) return util::fail("no server");
      return std::vector<audio::devices::AudioDevice>{{"Desk Mic", audio::devices::DeviceType::Input, "mic"},
                                                      {"Speakers", audio::devices::DeviceType::Output, "out"}};
    };
    auto shell = shell_with(system_audio_commands(deps));
    const auto permission = shell->invoke("get_system_audio_permission");
    // A failed probe is answered as "unknown", not as a refusal, while the two check commands
    // below turn the same failure into a plain false.
    EXPECT_EQ(*permission, OrderedJson(reachable ? "granted" : "unknown"));
    EXPECT_ANSWER_MATCHES_SCHEMA("get_system_audio_permission", *permission);
    for (const char* check : {"check_screen_recording_permission_command", "check_system_audio_permissions_command"}) {
      const auto answer = shell->invoke(check);
      EXPECT_EQ(*answer, OrderedJson(reachable)) << check;
      EXPECT_ANSWER_MATCHES_SCHEMA(check, *answer);
    }
    if (reachable) {
      const auto outputs = shell->invoke("list_system_audio_devices_command");
      ASSERT_TRUE(outputs) << outputs.error();
      // Only output devices are listed, and only by name: from the input "Desk Mic" and the output
      // "Speakers", the answer is ["Speakers"].
      EXPECT_EQ(*outputs, OrderedJson::array({"Speakers"}));
      EXPECT_ANSWER_MATCHES_SCHEMA("list_system_audio_devices_command", *outputs);
    }
  }
}

TEST(AudioCommandsTest, CaptureProbeAndActiveOutputWrapTheirErrors) {
  SystemAudioCommandDeps deps;
  // Just the two functions behind the commands invoked here are replaced; the other dependencies
  // keep their defaults and are not exercised.
  deps.start_capture = [] { return util::ok(); };
  deps.active_output = [] {
    return util::Result<audio::capture::AudioOutputInfo>(audio::capture::AudioOutputInfo{"Speakers", false, 48000, "Speaker"});
  };
  auto shell = shell_with(system_audio_commands(deps));
  EXPECT_EQ(*shell->invoke("start_system_audio_capture_command"), OrderedJson("System audio capture started successfully"));
  const auto output = shell->invoke("get_active_audio_output");
  ASSERT_TRUE(output) << output.error();
  // Comparing the serialized text pins the spelling and order of the keys as well as their values.
  EXPECT_EQ(util::to_compact(*output),
            R"({"device_name":"Speakers","is_bluetooth":false,"sample_rate":48000,"device_type":"Speaker"})");
  EXPECT_ANSWER_MATCHES_SCHEMA("get_active_audio_output", *output);

  deps.start_capture = [] { return util::fail("no monitor source"); };
  deps.active_output = [] { return util::Result<audio::capture::AudioOutputInfo>(util::fail("No default output device found")); };
  // The changed functions go into a new command list and a second shell, so nothing depends on the
  // first shell noticing the change.
  auto failing = shell_with(system_audio_commands(deps));
  // The command puts its own prefix before the cause: "no monitor source" comes back as "Failed to
  // start system audio capture: no monitor source".
  EXPECT_EQ(failing->invoke("start_system_audio_capture_command").error(),
            OrderedJson("Failed to start system audio capture: no monitor source"));
  EXPECT_EQ(failing->invoke("get_active_audio_output").error(),
            OrderedJson("Failed to get audio output info: No default output device found"));
  // Without an installed audio host the real probe fails with its reason.
  auto real = shell_with(system_audio_commands());
  EXPECT_EQ(real->invoke("start_system_audio_capture_command").error(),
            OrderedJson("Failed to start system audio capture: no audio host is installed"));
}

}  // namespace
}  // namespace corvane::audio::capture
