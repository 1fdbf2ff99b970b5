#include "database/transcript_config.h"

#include <gtest/gtest.h>

#include "database/settings_repository.h"
#include "database/tests/db_test_support.h"
#include "shell/kv_store.h"

namespace corvane::database {
namespace {

class TranscriptConfigTest : public db_testing::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    std::filesystem::create_directories(dir_ / "app");
    reopen_stores();
  }
  void reopen_stores() {
    stores_ = std::make_unique<shell::FileKvStores>([this]() -> util::Result<std::filesystem::path> { return dir_ / "app"; });
  }
  void store_file(const std::string& json) {
    db_testing::write_file(dir_ / "app" / "transcription_config.json", json);
    reopen_stores();
  }
  std::optional<TranscriptConfig> read() {
    auto got = read_transcript_config(pool_, *stores_, sealer_);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::nullopt;
  }
  SecretSealer sealer_{std::make_shared<MemoryCredentialStore>()};
  std::unique_ptr<shell::FileKvStores> stores_;
};

TEST_F(TranscriptConfigTest, NoRowMeansNoSettingsEvenWithAStoreFile) {
  store_file(R"({"base_url":"http://127.0.0.1:9","api_keys":{"parakeet":"k"}})");
  EXPECT_EQ(read(), std::nullopt);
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
  EXPECT_EQ(*full, (TranscriptConfig{"openai", "whisper-1", std::nullopt, "http://x", 16000u, std::nullopt}));
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"provider":"openai"})", "missing field `model`"},
      {R"({"provider":"openai","model":"m","sampleRate":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"provider":"openai","model":"m","emitInterimResults":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"}};
  for (const auto& [json, error] : refusals) {
    auto got = TranscriptConfig::from_command(util::OrderedJson::parse(json));
    ASSERT_FALSE(got) << json;
    EXPECT_EQ(got.error(), error);
  }
}

}  // namespace
}  // namespace corvane::database
