/*
 * Exercises the configuration commands end to end through a headless shell whose home directory is
 * a temporary one. The fixture gives each test a new shell and directory, so reads before a save
 * show defaults and reads after it show what was stored. The tests cover round trips, the feature
 * discovery flags derived from settings, refusal of malformed arguments, and a sweep showing that
 * the wired commands have real handlers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/audio_file_server.h"
#include "app/command_table.h"
#include "app/config_command_entries.h"
#include "config/meeting_detection_config.h"
#include "config/recording_preferences.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/answer_schema.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

using util::OrderedJson;

class ConfigCommands : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so the tests can use shell_
  // without checking it.
  void SetUp() override {
    auto table = build_command_table();
    ASSERT_TRUE(table) << table.error();
    shell::ShellHooks hooks;
    // The same folder is examined by the strict argument test when it looks for vad_config.json,
    // so the two paths must stay in step.
    hooks.app_data_dir = [dir = tmp_.config_home() / "com.corvane.zyle"] {
      return util::Result<std::filesystem::path>(dir);
    };
    hooks.invoke_handler = shell::Dispatcher(*table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
  }

  // Declared before shell_ on purpose: members are destroyed in reverse order, so the directory
  // outlives the shell that uses it.
  util::testing::TempDir tmp_{"cz-config-commands", util::testing::TempDir::Home::Isolate};
  // decltype does not evaluate its operand, so no shell is built here; the expression only names
  // the type that build() yields on success.
  decltype(shell::HeadlessShell::build(shell::ShellHooks{}))::value_type shell_;
};

TEST_F(ConfigCommands, WiredCommandsAnswerThroughTheDispatcher) {
  const OrderedJson words = {
      {"enabled", true},
      {"matching_threshold", 0.5},
      {"words", OrderedJson::array({{{"word", "Corvane"}, {"category", nullptr}, {"threshold", nullptr}}})}};
  struct Case {
    const char* command;
    OrderedJson args;
    // Compact text of the expected answer; empty when only success is checked.
    std::string answer;
  };
  // The rows share one shell and run in order, so each save must come before the read that expects
  // its effect. For example, set_pill_enabled stores false and the next row reads false back.
  // get_vad_config has no save before it and therefore shows the defaults.
  const std::vector<Case> cases = {
      {"get_vad_config", OrderedJson::object(),
       R"({"enabled":true,"prefill_frames":14,"onset_frames":1,"hangover_frames":14,"speech_threshold":0.3,)"
       R"("silence_threshold":0.2,"redemption_time_ms":500})"},
      {"save_custom_words_config", {{"config", words}}, "null"},
      {"get_custom_words_config", OrderedJson::object(),
       R"({"enabled":true,"matching_threshold":0.5,"words":[{"word":"Corvane","category":null,"threshold":null}]})"},
      {"set_pill_enabled", {{"enabled", false}}, "null"},
      {"get_pill_enabled", OrderedJson::object(), "false"},
      {"mark_feature_chosen", {{"feature", "pill"}}, "null"},
      {"get_feature_discovery_state", OrderedJson::object(), ""},
  };
  for (const auto& c : cases) {
    auto answer = shell_->invoke(c.command, c.args);
    ASSERT_TRUE(answer) << c.command << ": " << answer.error().dump();
    if (!c.answer.empty()) {
      // Compact text also pins key order and number formatting, which a comparison of JSON values
      // could let through.
      EXPECT_EQ(util::to_compact(*answer), c.answer) << c.command;
    }
    if (util::testing::has_answer_schema(c.command)) {
      EXPECT_ANSWER_MATCHES_SCHEMA(c.command, *answer);
    }
  }
  auto state = shell_->invoke("get_feature_discovery_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["pillConfigured"], true);
  // Nothing in the rows above touched the recordings location, so its flag stays false while the
  // pill's flag is true.
  EXPECT_EQ((*state)["recordingsLocationConfigured"], false);

  auto preferences = shell_->invoke("get_recording_preferences");
  ASSERT_TRUE(preferences) << preferences.error().dump();
  EXPECT_ANSWER_MATCHES_SCHEMA("get_recording_preferences", *preferences);
  EXPECT_EQ((*preferences)["recordings_root"], config::get_default_recordings_folder().native());
}

// The flags follow the current switch values, not the mere presence of stored settings. The second
// row turns start off after the first turned it on, so autoStartConfigured goes back to false; the
// third row does the same for the end switch.
TEST_F(ConfigCommands, FeatureDiscoveryCountsTheAutomaticSwitchesOfMeetingDetection) {
  struct Case {
    const char* name;
    bool start, end;
  };
  const std::vector<Case> cases = {
      {"automatic start on", true, false},
      {"automatic end on", false, true},
      {"both switched off again", false, false},
  };
  auto state = shell_->invoke("get_feature_discovery_state");
  ASSERT_TRUE(state) << state.error().dump();
  EXPECT_EQ((*state)["autoStartConfigured"], false) << "no settings stored";
  EXPECT_EQ((*state)["autoStopConfigured"], false) << "no settings stored";
  for (const auto& c : cases) {
    // Starting from the full default object keeps all other fields present, so only the two
    // switches vary between rows.
    auto config = config::meeting_detection::to_answer({});
    config["auto_record_start_enabled"] = c.start;
    config["auto_record_end_enabled"] = c.end;
    auto saved = shell_->invoke("save_meeting_detection_config", {{"config", config}});
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().dump();
    state = shell_->invoke("get_feature_discovery_state");
    ASSERT_TRUE(state) << c.name << ": " << state.error().dump();
    EXPECT_EQ((*state)["autoStartConfigured"], c.start) << c.name;
    EXPECT_EQ((*state)["autoStopConfigured"], c.end) << c.name;
  }
}

// Each row breaks one thing: missing fields in the first two, a string where a boolean belongs, a
// capital letter in a feature name accepted as pill elsewhere, and no arguments at all.
TEST_F(ConfigCommands, ArgumentsAreReadStrictly) {
  const std::vector<std::pair<const char*, OrderedJson>> cases = {
      {"save_vad_config", {{"config", {{"enabled", true}}}}},
      {"save_custom_words_config", {{"config", {{"enabled", true}, {"words", OrderedJson::array()}}}}},
      {"set_pill_enabled", {{"enabled", "yes"}}},
      {"mark_feature_chosen", {{"feature", "Pill"}}},
      {"mark_whats_new_seen", OrderedJson::object()},
  };
  for (const auto& [command, args] : cases) {
    EXPECT_FALSE(shell_->invoke(command, args)) << command;
  }
  // A refused save writes nothing.
  EXPECT_FALSE(std::filesystem::exists(tmp_.config_home() / "com.corvane.zyle" / "vad_config.json"));
}

TEST(ConfigCommandWiring, NoWiredCommandStillAnswersNotAvailable) {
  util::testing::TempDir tmp("cz-config-wiring", util::testing::TempDir::Home::Isolate);
  auto table = build_command_table();
  ASSERT_TRUE(table) << table.error();
  std::vector<shell::CommandEntry> wired = config_file_commands();
  for (auto& e : config::recording_preferences_commands()) wired.push_back(std::move(e));
  for (auto& e : audio_server_commands()) wired.push_back(std::move(e));
  // Guards the loop below, which would pass without checking anything if the lists came back
  // empty. Wiring another command in these three groups means raising the number.
  ASSERT_EQ(wired.size(), 27u);

  shell::ShellHooks hooks;
  hooks.app_data_dir = [dir = tmp.path()] { return util::Result<std::filesystem::path>(dir); };
  hooks.invoke_handler = shell::Dispatcher(*table).handler();
  auto shell = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(shell) << shell.error();
  for (const auto& entry : wired) {
    // The wired entries supply only the names; the reply comes from the table's handler. Calls
    // carry no arguments, so an error about a missing one is acceptable.
    auto answer = (*shell)->invoke(entry.name);
    if (!answer) {
      EXPECT_NE(answer.error(), OrderedJson(COMMAND_NOT_AVAILABLE)) << entry.name;
    }
  }
}

}  // namespace
}  // namespace corvane::app
