/*
 * Drives the Parakeet commands by name through a headless shell, the way the interface would call
 * them, and checks their answers, error texts, events, log lines and folders. The engine slot, the
 * models folder and the custom-words path outlive a single test, so the fixture resets them before
 * and after. Tests that need models on disk go through `start_engine`, which sets the paths,
 * installs the model files and then creates the engine, in that order. `ok` and `error` wrap one
 * call and record a failure when the outcome is of the other kind.
 */
#include "parakeet_engine/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "parakeet_engine/tests/engine_fixture.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/log_capture.h"
#include "util/testing/answer_schema.h"
#include "util/testing/temp_dir.h"

namespace corvane::parakeet_engine::commands {
namespace {
namespace fs = std::filesystem;
using testing::V2_INT8;
using testing::V3_FP32;
using testing::V3_INT8;
using util::OrderedJson;

// Members are destroyed in reverse order: the shell goes before the log capture and before the
// temporary folder that its hook reads through `this`. Keep `tmp` first.
struct ParakeetCommands : ::testing::Test {
  util::testing::TempDir tmp{"cz-parakeet-commands", util::testing::TempDir::Home::Isolate};
  util::testing::LogCapture logs;
  std::unique_ptr<shell::HeadlessShell> shell;

  // The reset comes first so that an engine left by earlier code in the same process cannot answer
  // for this test. A failed assertion in here makes GoogleTest skip the test's body, so the tests
  // may use `shell` without a null check.
  void SetUp() override {
    reset_for_tests();
    fs::create_directories(tmp.app_data());
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : parakeet_commands()) ASSERT_TRUE(table->add(std::move(entry)));
    // Adding or removing a command means changing this count.
    ASSERT_EQ(table->size(), 10u);
    shell::Dispatcher dispatcher(table);
    shell::ShellHooks hooks;
    hooks.app_data_dir = [this]() -> util::Result<fs::path> { return tmp.app_data(); };
    hooks.invoke_handler = dispatcher.handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell = std::move(*built);
  }
  void TearDown() override { reset_for_tests(); }

  fs::path models() { return tmp.app_data() / "models"; }
  fs::path engine_folder() { return models() / "parakeet"; }

  // Start-up's paths and an engine over the tiny catalogue, with these models installed.
  void start_engine(const std::vector<std::pair<const char*, QuantizationType>>& installed) {
    // The paths must be set before `parakeet_init`: with no models folder set, the engine would be
    // created over its fallback folder and would not see the models installed below.
    set_models_directory(*shell);
    set_custom_words_config_path(*shell);
    for (const auto& [name, quantization] : installed) {
      // Wrapping the constant in a string compares characters, not pointers. The text passed here
      // is what the model later recognises: "beta" for V2_INT8 and "alpha" for the others, so a
      // transcription tells which of them ran.
      testing::install_model(engine_folder() / name, quantization, name == std::string(V2_INT8) ? "beta" : "alpha");
    }
    // A failure here returns from this helper alone; the calling test goes on.
    ASSERT_TRUE(parakeet_init(testing::tiny_catalogue()));
  }

  shell::InvokeOutcome call(const std::string& command, OrderedJson args = OrderedJson::object()) {
    return shell->invoke(command, std::move(args));
  }
  // Returns null JSON after a failed call, so the test can go on to its next check. The streamed
  // `answer.error()` is evaluated just when the expectation fails, hence never on a successful
  // outcome.
  OrderedJson ok(const std::string& command, OrderedJson args = OrderedJson::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer) << command << ": " << answer.error();
    return answer ? *answer : OrderedJson();
  }
  // The error must be a JSON string. An unexpected success yields an empty text, which then fails
  // the caller's comparison as well.
  std::string error(const std::string& command, OrderedJson args = OrderedJson::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_FALSE(answer) << command;
    return answer ? std::string() : answer.error().get<std::string>();
  }
};

TEST_F(ParakeetCommands, AnEmptySlotIsReportedAndSendsNothing) {
  for (const char* command : {"parakeet_get_available_models", "parakeet_get_current_model", "parakeet_is_model_loaded",
                              "parakeet_validate_model_ready", "parakeet_get_models_directory"}) {
    EXPECT_EQ(error(command), "Parakeet engine not initialized") << command;
  }
  // Loading has to look for the engine before it announces anything: the check for no events below
  // covers this call too.
  EXPECT_EQ(error("parakeet_load_model", {{"modelName", V3_INT8}}), "Parakeet engine not initialized");
  EXPECT_EQ(error("parakeet_transcribe_audio", {{"audioData", {0.0, 0.5}}}), "Parakeet engine not initialized");
  // The exception among the queries: without an engine it answers false instead of an error.
  const auto has = ok("parakeet_has_available_models");
  EXPECT_EQ(has, OrderedJson(false));
  EXPECT_ANSWER_MATCHES_SCHEMA("parakeet_has_available_models", has);
  EXPECT_TRUE(shell->events().empty());
  EXPECT_EQ(PARAKEET_ENGINE.get(), nullptr);  // no command but parakeet_init fills the slot
}

TEST_F(ParakeetCommands, InitCreatesOneEngineOverTheFallbackFolderWhenNoneIsSet) {
  std::vector<std::future<shell::InvokeOutcome>> calls;
  // Several initialisations may overlap here. The slot is read after they have answered, and a
  // further call must then leave the same pointer in place.
  for (int i = 0; i < 4; ++i) calls.push_back(shell->invoke_async("parakeet_init", OrderedJson::object()));
  for (auto& c : calls) EXPECT_EQ(c.get(), OrderedJson(nullptr));
  const auto engine = PARAKEET_ENGINE.get();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(ok("parakeet_init"), OrderedJson(nullptr));
  EXPECT_EQ(PARAKEET_ENGINE.get(), engine);
  // No models folder was set in this test, so the engine's folder comes from the isolated
  // configuration home.
  EXPECT_EQ(ok("parakeet_get_models_directory"),
            OrderedJson((tmp.config_home() / "Corvane" / "models" / "parakeet").string()));
  EXPECT_ANSWER_MATCHES_SCHEMA("parakeet_get_models_directory", ok("parakeet_get_models_directory"));
  EXPECT_EQ(ok("parakeet_get_current_model"), OrderedJson(nullptr));
  EXPECT_EQ(ok("parakeet_is_model_loaded"), OrderedJson(false));
  EXPECT_EQ(ok("parakeet_has_available_models"), OrderedJson(false));
  // Opening uses the folder remembered by `set_models_directory`, not the engine's own, so an
  // engine over the fallback folder does not help.
  EXPECT_EQ(error("open_parakeet_models_folder"), "Parakeet models directory not initialized");  // even with an engine
}

TEST_F(ParakeetCommands, InitFailureLeavesTheSlotEmptyForALaterTry) {
  util::testing::ScopedEnv env;
  // Both variables have to go, since either one is enough to derive the fallback folder.
  env.unset("XDG_CONFIG_HOME").unset("HOME");
  EXPECT_EQ(error("parakeet_init"), "Failed to initialize Parakeet engine: Could not find system data directory");
  EXPECT_EQ(PARAKEET_ENGINE.get(), nullptr);
  env.restore();
  // The same process retries once the environment is back, which shows that the failed attempt is
  // not remembered.
  EXPECT_EQ(ok("parakeet_init"), OrderedJson(nullptr));
  EXPECT_NE(PARAKEET_ENGINE.get(), nullptr);
}

TEST_F(ParakeetCommands, LoadingSendsItsEventsAndTranscribes) {
  start_engine({{V3_INT8, QuantizationType::Int8}});
  // Listing comes before loading because the engine loads only names that its last scan marked
  // `Available`.
  const auto listed = ok("parakeet_get_available_models");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_ANSWER_MATCHES_SCHEMA("parakeet_get_available_models", listed);
  EXPECT_EQ(listed[0]["status"], "Available");
  EXPECT_EQ(listed[2]["status"], "Missing");
  EXPECT_EQ(listed[0]["path"], (engine_folder() / V3_INT8).string());

  EXPECT_EQ(error("parakeet_transcribe_audio", {{"audioData", testing::word_audio()}}),
            "Parakeet transcription failed: No Parakeet model loaded. Please load a model first.");

  // V2_INT8 is in the catalogue but not installed, so the scan lists it as `Missing` and the
  // engine says "is not downloaded" rather than "not found". The command puts its own prefix in
  // front.
  const std::string failure = error("parakeet_load_model", {{"modelName", V2_INT8}});
  EXPECT_EQ(failure, "Failed to load Parakeet model: Parakeet model parakeet-tdt-0.6b-v2-int8 is not downloaded");
  auto events = shell->events();
  // Exactly two: the listing and the refused transcription before this load sent no events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "parakeet-model-loading-started");
  EXPECT_EQ(events[0].payload, OrderedJson({{"modelName", V2_INT8}}));
  EXPECT_EQ(events[1].event, "parakeet-model-loading-failed");
  EXPECT_EQ(events[1].payload["modelName"], V2_INT8);
  // The event carries the same text as the command's answer, prefix included.
  EXPECT_EQ(events[1].payload["error"], failure);
  EXPECT_EQ(events[1].window, "");  // every window

  shell->clear_events();
  shell->fail_emits("window gone");  // an event that cannot be sent changes nothing
  EXPECT_EQ(ok("parakeet_load_model", {{"modelName", V3_INT8}}), OrderedJson(nullptr));
  EXPECT_EQ(logs.count_containing("Failed to emit parakeet-model-loading-completed event: window gone"), 1u);
  // Sending works again from here on.
  shell->fail_emits(std::nullopt);
  EXPECT_EQ(ok("parakeet_transcribe_audio", {{"audioData", testing::word_audio()}}), OrderedJson("alpha"));
  EXPECT_EQ(ok("parakeet_get_current_model"), OrderedJson(V3_INT8));
  EXPECT_EQ(ok("parakeet_is_model_loaded"), OrderedJson(true));

  // Called without arguments, so the missing `modelName` is reported before any load is tried.
  EXPECT_TRUE(error("parakeet_load_model").starts_with("invalid args `modelName` for command `parakeet_load_model`"));
}

TEST_F(ParakeetCommands, ValidateModelReadyPrefersInt8InCatalogueOrder) {
  struct Case {
    std::vector<std::pair<const char*, QuantizationType>> installed;
    const char* chosen;
  };
  // With all three installed the first int8 model wins; with V2_INT8 and V3_FP32 the int8 one
  // does; FP32 is chosen when it is alone.
  const std::vector<Case> cases{
      {{{V3_INT8, QuantizationType::Int8}, {V2_INT8, QuantizationType::Int8}, {V3_FP32, QuantizationType::FP32}},
       V3_INT8},
      {{{V2_INT8, QuantizationType::Int8}, {V3_FP32, QuantizationType::FP32}}, V2_INT8},
      {{{V3_FP32, QuantizationType::FP32}}, V3_FP32},
  };
  for (const auto& c : cases) {
    // Drops the previous case's engine and its loaded model before their files are deleted;
    // otherwise the loaded model would answer for the next case.
    reset_for_tests();
    fs::remove_all(models());
    start_engine(c.installed);
    // No listing is requested first, so the command itself has to find the installed models.
    const auto ready = ok("parakeet_validate_model_ready");
    EXPECT_EQ(ready, OrderedJson(c.chosen));
    EXPECT_ANSWER_MATCHES_SCHEMA("parakeet_validate_model_ready", ready);
    EXPECT_EQ(ok("parakeet_get_current_model"), OrderedJson(c.chosen));
    EXPECT_TRUE(shell->events().empty());  // this command sends no loading events
  }
  // A loaded model answers at once: nothing is scanned or loaded.
  fs::remove_all(engine_folder() / V3_FP32);
  // The cases above have logged loads of their own, so the count is compared with this starting
  // value and not with zero.
  const auto loads = logs.count_containing("Loading Parakeet model:");
  EXPECT_EQ(ok("parakeet_validate_model_ready"), OrderedJson(V3_FP32));
  EXPECT_EQ(logs.count_containing("Loading Parakeet model:"), loads);

  reset_for_tests();
  fs::remove_all(models());
  start_engine({});
  EXPECT_EQ(error("parakeet_validate_model_ready"),
            "No Parakeet models are available. Please download a model to enable fast transcription.");
}

TEST_F(ParakeetCommands, TheModelsFolderIsCreatedAndOpened) {
  EXPECT_EQ(error("open_parakeet_models_folder"), "Parakeet models directory not initialized");
  set_models_directory(*shell);
  EXPECT_EQ(get_models_directory(), models());
  EXPECT_EQ(logs.count_containing("Parakeet models directory set to: "), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(models().c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Setting the models folder does not create the engine's subfolder; the open command does, with
  // the same 0700 permissions.
  ASSERT_FALSE(fs::exists(engine_folder()));
  EXPECT_EQ(ok("open_parakeet_models_folder"), OrderedJson(nullptr));  // no engine needed
  EXPECT_TRUE(fs::is_directory(engine_folder()));
  ASSERT_EQ(shell->opened().size(), 1u);
  EXPECT_EQ(shell->opened().back(), engine_folder().string());
  ASSERT_EQ(::stat(engine_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The custom-words path is remembered whether the file exists or not.
  set_custom_words_config_path(*shell);
  EXPECT_EQ(get_custom_words_config_path(), tmp.app_data() / "custom_words.json");
}

TEST_F(ParakeetCommands, AModelsFolderThatCannotBeMadeIsLoggedAndLeftUnset) {
  // The link occupies the name while its target does not exist, so no directory can be made there.
  // The link's own parent was created in `SetUp`.
  fs::create_symlink(tmp.path() / "nowhere", models());  // a dangling link
  set_models_directory(*shell);
  EXPECT_EQ(get_models_directory(), std::nullopt);
  EXPECT_EQ(logs.count_containing("Failed to create models directory: "), 1u);
  EXPECT_EQ(ok("parakeet_init"), OrderedJson(nullptr));  // the engine falls back to its own folder
  EXPECT_EQ(ok("parakeet_get_models_directory"),
            OrderedJson((tmp.config_home() / "Corvane" / "models" / "parakeet").string()));
}

TEST_F(ParakeetCommands, TheBatchSlotSeesTheEngineThroughItsInterface) {
  EXPECT_EQ(local_parakeet_engine(), nullptr);
  start_engine({{V3_INT8, QuantizationType::Int8}});
  // Scans first, as the load through the interface below is refused for a model not yet listed as
  // `Available`.
  ok("parakeet_get_available_models");
  auto local = local_parakeet_engine();
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(testing::run(shell->runtime(), local->load_model(V3_INT8)));
  EXPECT_EQ(testing::run(shell->runtime(), local->get_current_model()), V3_INT8);
  // Wraps the unload in a task with a value for `testing::run` to return. The engine is a by-value
  // parameter, so the coroutine's frame shares ownership of it while suspended.
  auto unload = [](std::shared_ptr<config::LocalParakeetEngine> engine) -> shell::Task<bool> {
    co_await engine->unload_model();
    co_return true;
  };
  testing::run(shell->runtime(), unload(local));
  // Asking through the command shows that the interface unloaded the model of the engine in the
  // slot, not of a separate one.
  EXPECT_EQ(ok("parakeet_is_model_loaded"), OrderedJson(false));
}

}  // namespace
}  // namespace corvane::parakeet_engine::commands
