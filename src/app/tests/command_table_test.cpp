/*
 * Checks the assembled command table from two sides: as data (names, areas, modes, owners) and as
 * behaviour, by sending calls through a headless shell. The behavioural test builds the table,
 * hands its dispatcher to the shell hooks and then invokes commands by name, so a reply passes
 * through shell, dispatcher and area handler. Many of these checks only require that a reply
 * differs from COMMAND_NOT_AVAILABLE, which shows that an area's own handler took the call. No
 * database state is registered, so commands that need it must report that in their own words.
 */
#include "app/command_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "net/provider_utils.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/answer_schema.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

using shell::CommandMode;

// The total and the per-area counts are tied: the 25 expected areas add up to 337. Adding a
// command to area 18, for example, means changing both 337 to 338 and {18, 17} to {18, 18}. A new
// Immediate command must also be added to the expected set of names.
TEST(CommandTable, HoldsEveryCommandWithItsAreaAndMode) {
  auto table = build_command_table();
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ((*table)->size(), 337u);

  std::map<int, int> per_area;
  std::set<std::string> immediate;
  for (const auto* entry : (*table)->entries()) {
    ++per_area[entry->area];
    if (entry->mode == CommandMode::Immediate) immediate.insert(entry->name);
    // Names are ASCII snake_case of 9 to 44 characters.
    EXPECT_GE(entry->name.size(), 9u) << entry->name;
    EXPECT_LE(entry->name.size(), 44u) << entry->name;
    EXPECT_EQ(entry->name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << entry->name;
  }
  const std::map<int, int> expected_per_area = {
      {1, 20}, {2, 31}, {3, 12}, {4, 11}, {6, 14}, {7, 3},   {8, 3},   {9, 31},  {10, 14}, {12, 32}, {14, 11},
      {15, 12}, {16, 8}, {17, 8}, {18, 17}, {19, 1}, {20, 3}, {21, 6}, {23, 4}, {26, 1}, {27, 23}, {30, 15},
      {31, 8}, {32, 26}, {33, 23}};
  // Comparing whole maps also catches an area number that is not expected at all, since operator[]
  // creates a key for each area met in the table.
  EXPECT_EQ(per_area, expected_per_area);
  const std::set<std::string> expected_immediate = {
      "get_transcription_status", "get_unique_file_path",
      "log_update_check",         "clear_llm_models_cache",    "clear_provider_models_cache",
      "can_install_update",       "get_provider_presets",      "is_builtin_summary_generating_command",
      "get_gateway_config",       "deeplink_drain_launch_links", "toggle_console",
      "hide_console",             "show_console"};
  EXPECT_EQ(immediate, expected_immediate);

  // Spot checks of owners across the list.
  for (auto [name, area] : std::initializer_list<std::pair<const char*, int>>{
           {"is_recording", 1}, {"dismiss_transcript_gap", 2}, {"jobs_list", 18}, {"api_get_meetings", 12},
           {"start_retranscription_command", 19}, {"update_tray_for_onboarding", 33}, {"test_destination", 26}}) {
    const auto* entry = (*table)->find(name);
    // The assertion has to be fatal, because the next line dereferences the pointer and a name
    // that is not found gives null.
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->area, area) << name;
  }
}

// Looks one way only: a listed command without a handler fails here, while a handler for an
// unlisted name does not. The refusal of unlisted names is checked at the end of the next test,
// through build_command_table.
TEST(CommandTable, EveryListedCommandHasItsAreasHandler) {
  std::set<std::string> handled;
  for (const auto& entry : area_handlers()) handled.insert(entry.name);
  for (const auto& info : command_infos()) EXPECT_TRUE(handled.contains(std::string(info.name))) << info.name;
}

TEST(CommandTable, CommandsAnswerThroughTheirAreasAndOverridesMustMatch) {
  auto table = build_command_table();
  ASSERT_TRUE(table);
  util::testing::TempDir tmp("command-table");
  shell::ShellHooks hooks;
  hooks.app_data_dir = [app_data = tmp.path()] { return util::Result<std::filesystem::path>(app_data); };
  // The Dispatcher is a temporary that is gone after this statement, so the stored handler must
  // not rely on that object still existing.
  hooks.invoke_handler = shell::Dispatcher(*table).handler();
  auto shell = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(shell) << shell.error();

  // Lookup is case-sensitive: jobs_list is in the table, yet Jobs_list is reported as not found,
  // with the name echoed as it was sent.
  EXPECT_EQ((*shell)->invoke("Jobs_list").error(), util::OrderedJson("Command Jobs_list not found"));
  // The destination commands are the gateway's own.
  for (const char* name : {"test_destination", "decide_destination"}) {
    auto answer = (*shell)->invoke(name);
    // Success is accepted as well as failure; the one reply ruled out is the shared text for a
    // command without an implementation.
    if (!answer) EXPECT_NE(answer.error(), util::OrderedJson(COMMAND_NOT_AVAILABLE)) << name;
  }
  // A built area answers through the table.
  auto presets = (*shell)->invoke("get_provider_presets");
  ASSERT_TRUE(presets) << presets.error();
  EXPECT_EQ(presets->size(), 9u);
  EXPECT_ANSWER_MATCHES_SCHEMA("get_provider_presets", *presets);
  // The meetings commands are the Meetings API's own: before the database state is registered they are refused
  // by the dispatcher, not answered with the shared text.
  // The summary commands are the summary area's own.
  auto generating = (*shell)->invoke("is_builtin_summary_generating_command");
  ASSERT_TRUE(generating) << generating.error();
  EXPECT_EQ(*generating, util::OrderedJson(false));
  EXPECT_ANSWER_MATCHES_SCHEMA("is_builtin_summary_generating_command", *generating);
  // The file commands are the application's own.
  const auto taken = tmp.path() / "notes.txt";
  // The file has to exist before the call. With notes.txt taken, the command must offer notes
  // (1).txt in the same folder.
  util::testing::write_file(taken, "x");
  auto unique = (*shell)->invoke("get_unique_file_path", {{"filePath", taken.string()}});
  ASSERT_TRUE(unique) << unique.error();
  EXPECT_EQ(*unique, util::OrderedJson((tmp.path() / "notes (1).txt").string()));
  EXPECT_ANSWER_MATCHES_SCHEMA("get_unique_file_path", *unique);
  for (const char* name : {"api_get_summary", "api_cancel_summary"}) {
    auto answer = (*shell)->invoke(name, {{"meetingId", "m1"}});
    ASSERT_FALSE(answer) << name;
    EXPECT_NE(answer.error(), util::OrderedJson(COMMAND_NOT_AVAILABLE)) << name;
  }
  auto meetings = (*shell)->invoke("api_get_meetings");
  ASSERT_FALSE(meetings);
  EXPECT_NE(meetings.error(), util::OrderedJson(COMMAND_NOT_AVAILABLE));
  // Only a fragment of the message is fixed. get<std::string>() also requires the error to be a
  // JSON string, unlike the app key error below, which is an object.
  EXPECT_NE(meetings.error().get<std::string>().find("state not managed"), std::string::npos) << meetings.error();
  // The gateway's app keys answer their own JSON error before the database state is registered.
  auto key = (*shell)->invoke("create_app_key", {{"name", "ci"}, {"scopes", {"read"}}});
  ASSERT_FALSE(key);
  // Comparing the dumped text fixes the order of the keys too, not just their values.
  EXPECT_EQ(key.error().dump(), R"({"code":"db","message":"the app database is not available yet","retryable":true})");
  // The template commands are the summary area's own.
  for (const char* name : {"api_list_templates", "api_get_template_details", "api_save_custom_template",
                           "api_delete_custom_template", "api_validate_template", "api_export_template",
                           "api_import_template"}) {
    // One argument object serves all seven commands, so each receives keys it may not use. The
    // template text is a lone opening brace, which is not valid JSON.
    auto answer = (*shell)->invoke(name, {{"templateId", "-"}, {"templateJson", "{"}});
    if (!answer) EXPECT_NE(answer.error(), util::OrderedJson(COMMAND_NOT_AVAILABLE)) << name;
  }
  // The provider catalogues answer their own texts (the remote services and the default Ollama server pointed at
  // a loopback port where nothing listens).
  const auto saved_hosts = net::provider_hosts();
  const std::string closed = "http://127.0.0.1:9";
  ASSERT_TRUE(net::set_provider_hosts({closed, closed, closed, closed, closed}));
  const std::pair<const char*, util::OrderedJson> catalogue[] = {
      {"get_openai_models", util::OrderedJson::object()},
      {"get_anthropic_models", util::OrderedJson::object()},
      {"get_groq_models", util::OrderedJson::object()},
      {"get_openrouter_models", util::OrderedJson::object()},
      {"get_ollama_models", {{"endpoint", "ftp://x"}}},
      {"pull_ollama_model", {{"modelName", "m"}}},
      {"delete_ollama_model", {{"modelName", "m"}}},
      {"get_ollama_model_context", {{"modelName", "m"}}},
  };
  for (const auto& [name, args] : catalogue) {
    auto answer = (*shell)->invoke(name, args);
    if (!answer) EXPECT_NE(answer.error(), util::OrderedJson(COMMAND_NOT_AVAILABLE)) << name;
  }
  // The context size query succeeds even with no server to ask: it answers 4000 instead of an
  // error.
  EXPECT_EQ((*shell)->invoke("get_ollama_model_context", {{"modelName", "m"}}).value(), util::OrderedJson(4000));
  ASSERT_TRUE(net::set_provider_hosts(saved_hosts));

  // The links and backend commands are the Meetings API's own.
  EXPECT_EQ((*shell)->invoke("open_external_url", {{"url", "mailto:a@b.c"}}).error(),
            util::OrderedJson("Only http and https URLs are supported, got 'mailto'"));

  // The retention commands are the recordings area's own.
  EXPECT_EQ(util::to_compact(*(*shell)->invoke("get_retention_config")),
            R"({"enabledDays":null,"mode":"audio_only","needsPreview":false})");
  // Called without arguments, these three must fail, and with an error of their own.
  for (const char* name : {"set_retention_config", "compute_retention_preview_command", "confirm_retention_sweep"}) {
    auto answer = (*shell)->invoke(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_NE(answer.error(), util::OrderedJson(COMMAND_NOT_AVAILABLE)) << name;
  }
  auto parakeet = (*shell)->invoke("parakeet_transcribe_audio");
  ASSERT_FALSE(parakeet);
  EXPECT_TRUE(parakeet.error().get<std::string>().starts_with("invalid args `audioData`")) << parakeet.error();

  // An area handler must name a listed command with its listed mode and area.
  auto replaced = build_command_table({shell::command("jobs_list", CommandMode::Task, 18, [] { return 7; })});
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_FALSE(build_command_table({shell::command("jobs_lists", CommandMode::Task, 18, [] { return 7; })}));
  EXPECT_FALSE(build_command_table({shell::command("jobs_list", CommandMode::Immediate, 18, [] { return 7; })}));
  EXPECT_FALSE(build_command_table({shell::command("jobs_list", CommandMode::Task, 17, [] { return 7; })}));
}

}  // namespace
}  // namespace corvane::app
