/*
 * Checks how transcript settings are assembled from a database row and a JSON store file laid over
 * it, and how the API keys in that file are sealed. The fixture writes the file, builds new store
 * objects and reads through the same sealer, whose key lives in an in-memory credential store. A
 * store object may hold what it loaded earlier, so tests that must see the file on disk call
 * reopen_stores() before reading. The last test needs none of this and covers decoding the
 * settings object that a command receives.
 */
#include "database/transcript_config.h"

#include <gtest/gtest.h>

#include "database/settings_repository.h"
#include "database/tests/db_test_support.h"
#include "shell/kv_store.h"
#include "util/json.h"

namespace corvane::database {
namespace {

class TranscriptConfigTest : public db_testing::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    std::filesystem::create_directories(dir_ / "app");
    reopen_stores();
  }
  // A new FileKvStores has nothing loaded, so the next read has to come from the file.
  void reopen_stores() {
    stores_ = std::make_unique<shell::FileKvStores>([this]() -> util::Result<std::filesystem::path> { return dir_ / "app"; });
  }
  // The file is written first and the stores are replaced afterwards; the other order could leave
  // a store holding the earlier content.
  void store_file(const std::string& json) {
    db_testing::write_file(dir_ / "app" / "transcription_config.json", json);
    reopen_stores();
  }
  // Nullopt means that there are no settings, or that the read failed, which is also recorded as a
  // failure. The streamed got.error() is evaluated only when the expectation fails.
  std::optional<TranscriptConfig> read() {
    auto got = read_transcript_config(pool_, *stores_, sealer_);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::nullopt;
  }
  std::string file_text() { return db_testing::read_file(dir_ / "app" / "transcription_config.json"); }
  util::OrderedJson file_json() { return util::OrderedJson::parse(file_text()); }
  util::Status write(std::string_view provider, const std::optional<std::string>& key,
                     const std::optional<std::string>& base_url = std::nullopt,
                     std::optional<std::uint32_t> rate = std::nullopt, std::optional<bool> interim = std::nullopt) {
    return write_transcript_store_fields(*stores_, provider, key, base_url, rate, interim, sealer_);
  }
  // Nullopt means that the read failed or the store has no key map. This differs from an empty
  // map, which is what remains when none of the stored keys can be opened.
  std::optional<std::map<std::string, std::string, std::less<>>> keys() {
    auto fields = read_transcript_store_fields(*stores_, sealer_);
    EXPECT_TRUE(fields) << fields.error();
    return fields ? fields->api_keys : std::nullopt;
  }
  using KeyMap = std::map<std::string, std::string, std::less<>>;

  // Has to be declared before sealer_, because members are initialised in this order and sealer_
  // is built from it.
  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
  SecretSealer sealer_{credentials_};
  std::unique_ptr<shell::FileKvStores> stores_;
};

TEST_F(TranscriptConfigTest, TheWriterSealsEveryKeyAndTheReadOpensThem) {
  ASSERT_TRUE(write("groq", "gsk-secret-1", "http://127.0.0.1:9/v", 16000u, true));
  ASSERT_TRUE(write("openai-compatible", "sk-secret-2", "http://127.0.0.1:9/v"));
  const std::string text = file_text();
  // The search runs over the raw file text, so a clear key would be found wherever in the file it
  // had been left.
  EXPECT_EQ(text.find("gsk-secret-1"), std::string::npos);
  EXPECT_EQ(text.find("sk-secret-2"), std::string::npos);
  EXPECT_TRUE(file_json()["api_keys"]["groq"].get<std::string>().starts_with(SEALED_MARKER));
  reopen_stores();
  EXPECT_EQ(keys(), (KeyMap{{"groq", "gsk-secret-1"}, {"openai-compatible", "sk-secret-2"}}));

  // No key: the map untouched; an empty key removes only that provider's entry.
  ASSERT_TRUE(write("groq", std::nullopt, "http://127.0.0.1:9/v"));
  EXPECT_EQ(keys()->size(), 2u);
  ASSERT_TRUE(write("groq", ""));
  EXPECT_EQ(keys(), (KeyMap{{"openai-compatible", "sk-secret-2"}}));
  // No base URL removes it; no rate or switch keeps them.
  EXPECT_FALSE(file_json().contains("base_url"));
  EXPECT_EQ(file_json()["sample_rate"], 16000);
  EXPECT_EQ(file_json()["emit_interim_results"], true);

  // A map that is not an object of texts starts again with the one new entry.
  store_file(R"({"api_keys":{"a":"x","b":1}})");
  // The entry "a" was a valid text, but it is dropped too: the one number in the map makes the
  // whole map unusable.
  ASSERT_TRUE(write("deepgram", "dg-3"));
  EXPECT_EQ(keys(), (KeyMap{{"deepgram", "dg-3"}}));
}

TEST_F(TranscriptConfigTest, AClearKeyIsUsedThenSealedInPlace) {
  store_file(R"({"api_keys":{"groq":"gsk-clear","deepgram":"dg-clear"},"base_url":"http://127.0.0.1:9"})");
  // This read has a side effect: it returns the clear keys and also rewrites the file with sealed
  // ones, which the next lines look at.
  EXPECT_EQ(keys(), (KeyMap{{"deepgram", "dg-clear"}, {"groq", "gsk-clear"}}));
  const auto sealed = file_json();
  EXPECT_TRUE(sealed["api_keys"]["groq"].get<std::string>().starts_with(SEALED_MARKER));
  // Both keys end in "-clear", so one search covers the two of them.
  EXPECT_EQ(file_text().find("-clear"), std::string::npos);
  EXPECT_EQ(sealed["base_url"], "http://127.0.0.1:9");
  // The next read opens the seals and writes nothing.
  reopen_stores();
  EXPECT_EQ(keys(), (KeyMap{{"deepgram", "dg-clear"}, {"groq", "gsk-clear"}}));
  EXPECT_EQ(file_json(), sealed);
}

TEST_F(TranscriptConfigTest, AKeyWhoseSealNoLongerOpensReadsAsAbsentWithOneWarning) {
  ASSERT_TRUE(write("groq", "gsk-lost-4"));
  ASSERT_TRUE(write("parakeet", "pk-lost-5"));
  const std::string before = file_text();
  // Losing the sealing key takes both steps: removing it from the credential store, and making the
  // sealer forget its cached copy, with which it could still open the seals.
  ASSERT_TRUE(credentials_->remove(SEALING_KEY_NAME));
  sealer_.forget_cached_key();
  reopen_stores();
  db_testing::LogCapture logs;
  EXPECT_EQ(keys(), KeyMap{});
  std::vector<std::string> warnings;
  for (const auto& line : logs.lines()) {
    if (line.level == util::LogLevel::Warn) warnings.push_back(line.message);
  }
  // One warning for each of the two keys that no longer open.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("groq"), std::string::npos);
  for (const auto& w : warnings) {
    // Both keys contain "lost" and neither provider name does, so this shows that no warning
    // quotes a key.
    EXPECT_EQ(w.find("lost"), std::string::npos);
    EXPECT_EQ(w.find(SEALED_MARKER), std::string::npos);
  }
  // The file keeps what it held; no new sealing key is made by a read.
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(*credentials_->load(SEALING_KEY_NAME), std::nullopt);
}

TEST_F(TranscriptConfigTest, AStoreThatCannotBeOpenedFailsTheReadAndTheWrite) {
  // A directory standing where the file should be makes opening the store fail.
  std::filesystem::create_directories(dir_ / "app" / "transcription_config.json");
  reopen_stores();
  EXPECT_FALSE(read_transcript_store_fields(*stores_, sealer_));
  // Capturing starts after the failed read, so the single warning counted below comes from the
  // write.
  db_testing::LogCapture logs;
  auto written = write("groq", "gsk-6");
  ASSERT_FALSE(written);
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Warn, "Failed to open transcript store: "), 1);
}

TEST_F(TranscriptConfigTest, NoRowMeansNoSettingsEvenWithAStoreFile) {
  store_file(R"({"base_url":"http://127.0.0.1:9","api_keys":{"parakeet":"k"}})");
  EXPECT_EQ(read(), std::nullopt);
  // The default settings print apiKey as null but leave out the other unset fields, here the base
  // URL, the rate and the interim switch.
  EXPECT_EQ(to_json(TranscriptConfig::default_config()).dump(),
            R"({"provider":"parakeet","model":"parakeet-tdt-0.6b-v3-int8","apiKey":null})");
}

TEST_F(TranscriptConfigTest, TheStoreFileIsLaidOverTheRow) {
  ASSERT_TRUE(SettingsRepository::save_transcript_config(pool_, "openai-compatible", "whisper-large"));
  store_file(R"({"base_url":"http://127.0.0.1:9/v","sample_rate":16000,"emit_interim_results":true,)"
             R"("api_keys":{"openai-compatible":"sk-store"}})");
  auto config = read();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (TranscriptConfig{"openai-compatible", "whisper-large", "sk-store", "http://127.0.0.1:9/v", 16000u,
                                       true}));

  // The row's key wins; store fields of the wrong type, a map with a non-text value, a rate past 32 bits: absent.
  ASSERT_TRUE(SettingsRepository::save_transcript_config(pool_, "groq", "whisper-large-v3"));
  ASSERT_TRUE(SettingsRepository::save_transcript_api_key(pool_, "groq", "gsk-row", sealer_));
  // 4294967296 is 2 to the power of 32, one more than a 32-bit unsigned rate can hold. The number
  // under "o" spoils the whole key map, so the "x" stored for groq is no rival to the row's key.
  store_file(R"({"base_url":5,"sample_rate":4294967296,"emit_interim_results":"yes","api_keys":{"groq":"x","o":1}})");
  config = read();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (TranscriptConfig{"groq", "whisper-large-v3", "gsk-row", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(to_json(*config).dump(), R"({"provider":"groq","model":"whisper-large-v3","apiKey":"gsk-row"})");
}

TEST(TranscriptConfigCommandTest, DecodesTheInterfaceObject) {
  auto full = TranscriptConfig::from_command(util::OrderedJson::parse(
      R"({"provider":"openai","model":"whisper-1","apiKey":null,"baseUrl":"http://x","sampleRate":16000,"extra":1})"));
  ASSERT_TRUE(full) << full.error();
  // The unknown field "extra" is ignored, and an optional field that is null or absent decodes to
  // the same nullopt.
  EXPECT_EQ(*full, (TranscriptConfig{"openai", "whisper-1", std::nullopt, "http://x", 16000u, std::nullopt}));
  std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"provider":"openai"})", "missing field `model`"},
      {R"({"provider":"openai","model":"m","sampleRate":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"provider":"openai","model":"m","emitInterimResults":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"}};
  // The settings may also come as an array, where position decides the field. All six places must
  // then be filled, with null for unset ones, whereas the object form may leave optional fields
  // out.
  auto array = TranscriptConfig::from_command(
      util::OrderedJson::parse(R"(["groq","whisper-large-v3",null,null,null,null])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, (TranscriptConfig{"groq", "whisper-large-v3"}));
  refusals.push_back(
      {R"(["groq","whisper-large-v3"])", "invalid length 2, expected struct TranscriptConfig with 6 elements"});
  refusals.push_back({R"("groq")", R"(invalid type: string "groq", expected struct TranscriptConfig)"});
  for (const auto& [json, error] : refusals) {
    auto got = TranscriptConfig::from_command(util::OrderedJson::parse(json));
    ASSERT_FALSE(got) << json;
    EXPECT_EQ(got.error(), error);
  }
}

}  // namespace
}  // namespace corvane::database
