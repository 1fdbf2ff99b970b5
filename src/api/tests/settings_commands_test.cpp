/*
 * Runs the transcription and summary model settings commands through a headless shell and checks
 * what they answer and what they leave on disk. A call goes through the dispatcher to a settings
 * command, which works on a row in the database, and for transcription also on a JSON store file
 * beside it. Tests change either side directly with SQL or by rewriting the file, then call again.
 * API keys pass through a process-wide sealer, which is installed before the first command runs
 * and removed after the shell and the pool are done. Failed saves are checked on both sides, since
 * row and store have to stay in step.
 */
#include "api/settings_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/app_state.h"
#include "database/credential_store.h"
#include "database/database_manager.h"
#include "database/secret_sealing.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"
#include "util/testing/temp_dir.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;

// A headless shell answering the settings commands over a migrated database, with the process-wide sealer on an
// in-memory credential store and a counting helper hand-over.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  // The order matters: the sealer and the directory come first, then the shell with its commands,
  // and last the database state that the commands look up in the shell.
  void SetUp() override {
    database::install_default_sealer(std::make_shared<database::SecretSealer>(credentials_));
    fs::create_directories(app_data());
    auto table = std::make_shared<shell::CommandTable>();
    // The hand-over only counts here. The callback captures this, which holds because the shell is
    // dropped in TearDown, before the fixture goes.
    for (auto& entry : settings_commands({.helper_handover = [this](shell::Shell&) { ++handovers_; }})) {
      ASSERT_TRUE(table->add(std::move(entry)));
    }
    shell::ShellHooks hooks;
    // The directory is captured by value, so the hook does not depend on the fixture when it is
    // called.
    hooks.app_data_dir = [dir = app_data()] { return util::Result<fs::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    auto manager = database::DatabaseManager::open((app_data() / "corvane_meetings.sqlite").string(),
                                                   (app_data() / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    // The shell and the fixture share the state, so exec() and text() work on the same pool as the
    // commands.
    shell_->state().manage(state_);
  }

  // The shell goes first so that no command can still use the pool, then the pool is closed. The
  // sealer is global to the process and would otherwise carry this test's credentials into the
  // next one.
  void TearDown() override {
    shell_.reset();
    // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, and then there may
    // be no state yet.
    if (state_) pool().close();
    database::install_default_sealer(nullptr);
  }

  fs::path app_data() const { return tmp_.path() / "app"; }
  fs::path store_path() const { return app_data() / "transcription_config.json"; }
  const database::Pool& pool() const { return state_->database_manager.pool(); }

  // The compact answer, or "error: " and the rejection's text.
  std::string call(const std::string& command, OrderedJson args = OrderedJson::object()) {
    auto answer = shell_->invoke(command, std::move(args));
    if (answer) return util::to_compact(*answer);
    const auto& error = answer.error();
    return "error: " + (error.is_string() ? error.get<std::string>() : util::to_compact(error));
  }

  void exec(std::string_view sql) {
    auto done = pool().execute(sql);
    ASSERT_TRUE(done) << done.error().text() << " in " << sql;
  }
  // One text of the first row; none for NULL or no row.
  std::optional<std::string> text(const std::string& sql) {
    auto lease = pool().acquire();
    EXPECT_TRUE(lease);
    // Three layers come back: whether the query ran, whether it found a row, and whether the
    // column was NULL. The return folds the last two into one empty result.
    auto row = (*lease)->query_optional<std::optional<std::string>>(
        sql, {}, [](database::Statement& r) { return r.get_opt_text(0); });
    EXPECT_TRUE(row) << row.error().text();
    return row && *row ? **row : std::nullopt;
  }
  // The store file as JSON; a new store object each time (what a next launch would read).
  OrderedJson store_file() { return OrderedJson::parse(util::testing::read_file(store_path())); }
  void write_store(const std::string& json) { util::testing::write_file(store_path(), json); }

  // Every byte of the database files and the store file.
  std::string bytes_at_rest() {
    // Takes every regular file in the directory whatever its name, so files that SQLite keeps
    // beside the database are searched along with it. Subdirectories are not entered.
    std::string all;
    for (const auto& entry : fs::directory_iterator(app_data())) {
      if (entry.is_regular_file()) all += util::testing::read_file(entry.path());
    }
    return all;
  }

  // Without a key the argument is left out altogether. That is not the same as an empty key: a
  // missing one keeps what is stored and an empty one clears it.
  static OrderedJson save(const std::string& provider, const std::string& model,
                          std::optional<OrderedJson> key = std::nullopt) {
    OrderedJson args = {{"provider", provider}, {"model", model}};
    if (key) args["apiKey"] = *key;
    return args;
  }

  // Declared first and so destroyed last: the directory outlives the shell and the database that
  // have files in it.
  util::testing::TempDir tmp_{"corvane-api-settings", util::testing::TempDir::Home::Isolate};
  // Keeps the sealer's credentials in memory, so the tests leave nothing in the credential store
  // of the system.
  std::shared_ptr<database::MemoryCredentialStore> credentials_ = std::make_shared<database::MemoryCredentialStore>();
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
  // Counts hand-overs since the start of the test; successful model saves raise it and refused
  // ones must not.
  int handovers_ = 0;
};

const std::string kSaved = R"({"status":"success","message":"Transcript configuration saved successfully"})";
const std::string kModelSaved = R"({"status":"success","message":"Model configuration saved successfully"})";

// ---- transcription settings -----------------------------------------------------------------------------------

TEST_F(SettingsCommandsTest, TranscriptConfigReadsTheDefaultTheRowAndTheStore) {
  // The store already holds a key for the default provider, a base URL and a rate. Without a row
  // none of them shows up: the answer is the bare default with a null key.
  write_store(R"({"base_url":"http://127.0.0.1:9","sample_rate":16000,"api_keys":{"parakeet":"pk"}})");
  EXPECT_EQ(call("api_get_transcript_config", {{"authToken", "t"}}),
            R"({"provider":"parakeet","model":"parakeet-tdt-0.6b-v3-int8","apiKey":null})");

  // Now the row names a provider and the store's fields join the answer. The only stored key
  // belongs to another provider, so apiKey stays null.
  exec("INSERT INTO transcript_settings (id, provider, model) VALUES ('1', 'openai-compatible', 'w')");
  const std::string stored = call("api_get_transcript_config");
  EXPECT_EQ(stored, R"({"provider":"openai-compatible","model":"w","apiKey":null,"baseUrl":"http://127.0.0.1:9",)"
                    R"("sampleRate":16000})");
  EXPECT_ANSWER_MATCHES_SCHEMA("api_get_transcript_config", stored);
  struct Case {
    std::string store;
    std::string answer;
  };
  // An empty key reads as null. A rate counts only as a non-negative JSON integer: 16000.0, -1 and
  // the text "16000" are each left out without failing the call. A flag of false is a value and is
  // answered.
  const std::vector<Case> cases = {
      {R"({"api_keys":{"openai-compatible":"sk-oc"},"emit_interim_results":false})",
       R"({"provider":"openai-compatible","model":"w","apiKey":"sk-oc","emitInterimResults":false})"},
      {R"({"api_keys":{"openai-compatible":""}})", R"({"provider":"openai-compatible","model":"w","apiKey":null})"},
      {R"({"sample_rate":16000.0})", R"({"provider":"openai-compatible","model":"w","apiKey":null})"},
      {R"({"sample_rate":-1})", R"({"provider":"openai-compatible","model":"w","apiKey":null})"},
      {R"({"sample_rate":"16000"})", R"({"provider":"openai-compatible","model":"w","apiKey":null})"},
  };
  for (const auto& c : cases) {
    write_store(c.store);
    // The shell keeps the opened store in memory, so a file changed behind its back is seen only
    // after a reload.
    shell_->stores().open("transcription_config.json").value()->reload();
    EXPECT_EQ(call("api_get_transcript_config"), c.answer) << c.store;
    EXPECT_ANSWER_MATCHES_SCHEMA("api_get_transcript_config", c.answer);
  }
}

TEST_F(SettingsCommandsTest, AStoreThatCannotBeWrittenFailsTheSaveAndTakesTheRowBack) {
  // No row yet: the failed save leaves none.
  fs::create_directories(store_path());
  auto answer = call("api_save_transcript_config", save("groq", "whisper-large-v3", "gsk-row"));
  EXPECT_TRUE(answer.starts_with("error: Failed to read store ")) << answer;
  // The count is an integer; joining it with an empty string turns it into text for the helper.
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM transcript_settings"), "0");

  // A stored row: the failed save puts back every column as it was, the sealed key included.
  fs::remove_all(store_path());
  ASSERT_EQ(call("api_save_transcript_config", save("groq", "whisper-large-v3", "gsk-1")), kSaved);
  // All columns in one text, so a single comparison covers the row. In SQL a NULL operand makes
  // the whole joined text NULL, hence the COALESCE around the column that is still empty.
  const std::string row_sql = "SELECT provider || '|' || model || '|' || groqApiKey || '|' || "
                              "COALESCE(deepgramApiKey, 'none') FROM transcript_settings";
  const auto row_before = text(row_sql);
  ASSERT_TRUE(row_before);
  // The first save has created the file, so it has to go before a directory can take its place.
  fs::remove_all(store_path());
  fs::create_directories(store_path());
  // Provider, model and key all differ from the stored ones, and the key belongs to another
  // column, so any part of the row not put back shows in the comparison.
  answer = call("api_save_transcript_config", save("deepgram", "nova-2", "dg-2"));
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  // The sealed text itself is compared, not just the key it opens to.
  EXPECT_EQ(text(row_sql), row_before);
}

// Follows one key through saving, keeping and clearing, and then providers that have no column of
// their own.
TEST_F(SettingsCommandsTest, SavingWritesTheKeyToItsColumnAndTheStoreAndClearsBoth) {
  OrderedJson args = save("deepgram", "nova-2", "dg-secret-key-1");
  args["baseUrl"] = "http://127.0.0.1:9/v1";
  args["sampleRate"] = 16000;
  ASSERT_EQ(call("api_save_transcript_config", args), kSaved);
  // The column and the store entry are each sealed, recognisable by the marker at the start, while
  // the lookup below answers the plain key.
  EXPECT_TRUE(text("SELECT deepgramApiKey FROM transcript_settings")->starts_with(database::SEALED_MARKER));
  EXPECT_TRUE(store_file()["api_keys"]["deepgram"].get<std::string>().starts_with(database::SEALED_MARKER));
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "deepgram"}}), R"("dg-secret-key-1")");

  // No key: both kept; no base URL: removed; no rate: kept.
  ASSERT_EQ(call("api_save_transcript_config", save("deepgram", "nova-3")), kSaved);
  // The missing argument means something different per field: the key and the rate survive, but
  // the base URL is gone from the answer.
  EXPECT_EQ(call("api_get_transcript_config"),
            R"({"provider":"deepgram","model":"nova-3","apiKey":"dg-secret-key-1","sampleRate":16000})");
  EXPECT_TRUE(store_file()["api_keys"].contains("deepgram"));

  // An empty key clears the column and the entry.
  ASSERT_EQ(call("api_save_transcript_config", save("deepgram", "nova-3", "")), kSaved);
  EXPECT_EQ(text("SELECT deepgramApiKey FROM transcript_settings"), std::nullopt);
  EXPECT_FALSE(store_file()["api_keys"].contains("deepgram"));
  // After clearing, the lookup answers an empty string and not null, the same as for a provider
  // that never had a key.
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "deepgram"}}), R"("")");

  // A provider without a column keeps its key in the store only; names are case-sensitive.
  ASSERT_EQ(call("api_save_transcript_config", save("parakeet", "p", "pk-secret-key-2")), kSaved);
  // OpenAI in this spelling does not match the provider that owns the openaiApiKey column, so the
  // column stays NULL and the key lives in the store under the name as given.
  ASSERT_EQ(call("api_save_transcript_config", save("OpenAI", "whisper-1", "sk-secret-key-3")), kSaved);
  EXPECT_EQ(text("SELECT openaiApiKey FROM transcript_settings"), std::nullopt);
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "parakeet"}}), R"("pk-secret-key-2")");
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "OpenAI"}}), R"("sk-secret-key-3")");
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "elevenLabs"}}), R"("")");
  for (const char* provider : {"parakeet", "elevenLabs"}) {
    EXPECT_ANSWER_MATCHES_SCHEMA("api_get_transcript_api_key", call("api_get_transcript_api_key", {{"provider", provider}}));
  }

  // Read after all the saves, so it also covers the key that was cleared: none of the three may
  // appear in plain text in any file.
  const std::string at_rest = bytes_at_rest();
  for (const char* key : {"dg-secret-key-1", "pk-secret-key-2", "sk-secret-key-3"}) {
    EXPECT_EQ(at_rest.find(key), std::string::npos) << key;
  }
}

TEST_F(SettingsCommandsTest, AFailingKeyStatementLeavesTheOldRowAndTheStore) {
  ASSERT_EQ(call("api_save_transcript_config", save("groq", "whisper-large-v3", "gsk-1")), kSaved);
  const OrderedJson store_before = store_file();
  // The trigger lets the row be written and refuses only the clearing of the key, so the save
  // fails after it has begun its work.
  exec("CREATE TRIGGER refuse_clear BEFORE UPDATE OF groqApiKey ON transcript_settings "
       "WHEN NEW.groqApiKey IS NULL BEGIN SELECT RAISE(ABORT, 'clear refused'); END");
  auto answer = call("api_save_transcript_config", save("groq", "distil-whisper", ""));
  EXPECT_NE(answer.find("clear refused"), std::string::npos) << answer;
  // The new model is not kept although only the key statement was refused: both changes to the row
  // stand or fall together.
  EXPECT_EQ(text("SELECT model FROM transcript_settings"), "whisper-large-v3");
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "groq"}}), R"("gsk-1")");
  // The store is compared as a whole. A failure in the database must end the save before the store
  // is changed.
  EXPECT_EQ(store_file(), store_before);
}

// Arguments that do not fit are refused before anything is stored: a missing model, and a negative
// rate, whose error names the argument.
TEST_F(SettingsCommandsTest, ArgumentsAreDecodedStrictly) {
  EXPECT_EQ(call("api_save_transcript_config", {{"provider", "groq"}}).substr(0, 7), "error: ");
  OrderedJson negative = save("groq", "m");
  negative["sampleRate"] = -1;
  EXPECT_NE(call("api_save_transcript_config", negative).find("sampleRate"), std::string::npos);
  EXPECT_EQ(text("SELECT provider FROM transcript_settings"), std::nullopt);
}

// ---- summary model settings -----------------------------------------------------------------------------------

OrderedJson model_save(const std::string& provider, const std::string& model,
                       std::optional<std::string> key = std::nullopt,
                       std::optional<std::string> endpoint = std::nullopt) {
  // The whisper model is the same in every save. Key and endpoint are left out when not given,
  // because the command treats a missing endpoint as a request to clear it.
  OrderedJson args = {{"provider", provider}, {"model", model}, {"whisperModel", "base"}};
  if (key) args["apiKey"] = *key;
  if (endpoint) args["ollamaEndpoint"] = *endpoint;
  return args;
}

// With no row the configuration is null, while a key lookup for a known provider gives an empty
// string.
TEST_F(SettingsCommandsTest, ModelConfigOnAnEmptyDatabaseAndKeyLookups) {
  EXPECT_EQ(call("api_get_model_config"), "null");
  EXPECT_ANSWER_MATCHES_SCHEMA("api_get_model_config", call("api_get_model_config"));
  EXPECT_EQ(call("api_get_api_key", {{"provider", "openai"}}), R"("")");
  // A provider name that is accepted although no key is stored for it, unlike the unknown name
  // below, which is an error.
  EXPECT_EQ(call("api_get_api_key", {{"provider", "hosted"}}), R"("")");
  EXPECT_EQ(call("api_get_api_key", {{"provider", "gemini"}}),
            "error: encountered unexpected or invalid data: Invalid provider: gemini");
  // Provider names are case-sensitive, so this spelling is unknown and not an alias of openai.
  EXPECT_EQ(call("api_delete_api_key", {{"provider", "OpenAI"}}),
            "error: encountered unexpected or invalid data: Invalid provider: OpenAI");
  // Deleting a key that is not there succeeds for an accepted provider.
  EXPECT_EQ(call("api_delete_api_key", {{"provider", "builtin-ai"}}), "null");
}

TEST_F(SettingsCommandsTest, SavingTheModelConfigWritesTheRowAndKeyThenHandsTheHelperOver) {
  ASSERT_EQ(call("api_save_model_config", model_save("ollama", "llama3", "ol-secret-key-1", "http://127.0.0.1:11434")),
            kModelSaved);
  // Exactly one hand-over for one successful save.
  EXPECT_EQ(handovers_, 1);
  const std::string model = call("api_get_model_config");
  EXPECT_EQ(model, R"({"provider":"ollama","model":"llama3","whisperModel":"base","apiKey":"ol-secret-key-1",)"
                   R"("ollamaEndpoint":"http://127.0.0.1:11434","customOpenAIEndpoint":null,"customOpenAIModel":null})");
  EXPECT_ANSWER_MATCHES_SCHEMA("api_get_model_config", model);
  // No endpoint clears it; an empty key keeps the stored one.
  ASSERT_EQ(call("api_save_model_config", model_save("ollama", "llama3.1", "")), kModelSaved);
  EXPECT_EQ(text("SELECT ollamaEndpoint FROM settings"), std::nullopt);
  EXPECT_EQ(call("api_get_api_key", {{"provider", "ollama"}}), R"("ol-secret-key-1")");
  for (const char* provider : {"ollama", "openai"}) {
    EXPECT_ANSWER_MATCHES_SCHEMA("api_get_api_key", call("api_get_api_key", {{"provider", provider}}));
  }
  EXPECT_EQ(bytes_at_rest().find("ol-secret-key-1"), std::string::npos);

  // A blank model is refused before anything is written, and the helper stays.
  EXPECT_EQ(call("api_save_model_config", model_save("openai", "   ", "sk-x")),
            "error: Model cannot be empty for provider 'openai'. Please select a model before saving.");
  EXPECT_EQ(text("SELECT provider FROM settings"), "ollama");
  EXPECT_EQ(text("SELECT openaiApiKey FROM settings"), std::nullopt);
  // The custom provider saves without a model, and a key sent with it is not stored as a column key.
  ASSERT_EQ(call("api_save_model_config", model_save("custom-openai", "", "ck")), kModelSaved);
  EXPECT_EQ(text("SELECT provider FROM settings"), "custom-openai");
  // Three saves succeeded, two for ollama and one for the custom provider. The refused one did not
  // count.
  EXPECT_EQ(handovers_, 3);
}

// Whether an unknown provider is refused depends on the key: only a key needs a column to go to.
TEST_F(SettingsCommandsTest, AnUnknownProviderWithAKeyLeavesTheRowAndTheHelper) {
  ASSERT_EQ(call("api_save_model_config", model_save("groq", "llama-3.3-70b", "gsk-2")), kModelSaved);
  EXPECT_EQ(call("api_save_model_config", model_save("gemini", "g-1", "gm-key")),
            "error: encountered unexpected or invalid data: Invalid provider: gemini");
  // Provider and model are still those of the first save, so the refusal leaves no half-written
  // row behind.
  EXPECT_EQ(text("SELECT provider FROM settings"), "groq");
  EXPECT_EQ(text("SELECT model FROM settings"), "llama-3.3-70b");
  EXPECT_EQ(handovers_, 1);
  EXPECT_NE(call("api_get_model_config").find(R"("apiKey":"gsk-2")"), std::string::npos);
  // Without a key an unknown provider saves; reading it then fails on its key lookup.
  ASSERT_EQ(call("api_save_model_config", model_save("gemini", "g-1")), kModelSaved);
  // Reading looks up the key of the stored provider and fails there, although the row itself can
  // be read.
  EXPECT_EQ(call("api_get_model_config"), "error: encountered unexpected or invalid data: Invalid provider: gemini");
}

TEST_F(SettingsCommandsTest, TheCustomRecordFeedsTheCustomFieldsAndItsDeletionDropsIt) {
  // The custom provider's endpoint, key and model are kept together as one JSON text in a single
  // column, beside the ordinary provider and model.
  exec("INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig) VALUES ('1', 'groq', 'm', 'b', "
       "'{\"endpoint\":\"http://127.0.0.1:9/v1\",\"apiKey\":\"ck\",\"model\":\"cm\"}')");
  // The custom fields are filled although the active provider is groq. The record's key is not
  // used for groq, whose own key is missing and answered as null.
  EXPECT_EQ(call("api_get_model_config"),
            R"({"provider":"groq","model":"m","whisperModel":"b","apiKey":null,"ollamaEndpoint":null,)"
            R"("customOpenAIEndpoint":"http://127.0.0.1:9/v1","customOpenAIModel":"cm"})");
  EXPECT_EQ(call("api_get_api_key", {{"provider", "custom-openai"}}), R"("ck")");
  // Deleting this provider's key empties the whole column, so the endpoint and model go with it.
  EXPECT_EQ(call("api_delete_api_key", {{"provider", "custom-openai"}}), "null");
  EXPECT_EQ(text("SELECT customOpenAIConfig FROM settings"), std::nullopt);
  EXPECT_EQ(call("api_get_api_key", {{"provider", "custom-openai"}}), R"("")");

  // The record is cut off and no longer parses. While another provider is active, that only leaves
  // the two custom fields null.
  exec("UPDATE settings SET customOpenAIConfig = '{\"endpoint\":'");
  EXPECT_EQ(call("api_get_model_config"),
            R"({"provider":"groq","model":"m","whisperModel":"b","apiKey":null,"ollamaEndpoint":null,)"
            R"("customOpenAIEndpoint":null,"customOpenAIModel":null})");
  // Now the key itself has to come from the broken record, so the same text that was tolerated a
  // moment ago fails the call.
  exec("UPDATE settings SET provider = 'custom-openai'");
  EXPECT_TRUE(call("api_get_model_config")
                  .starts_with("error: encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: "));
}

}  // namespace
}  // namespace corvane::api
