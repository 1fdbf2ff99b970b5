#include "database/settings_repository.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "database/tests/db_test_support.h"

namespace corvane::database {
namespace {

using db_testing::LogCapture;

class SettingsRepositoryTest : public db_testing::DatabaseFixture {
 protected:
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  SecretSealer sealer_{store_};

  // Every byte of the database folder (main file and write-ahead log).
  std::string all_database_bytes() {
    std::string bytes;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      bytes += ss.str();
    }
    return bytes;
  }
};

TEST_F(SettingsRepositoryTest, ProviderMappingErrors) {
  struct Case {
    std::string provider;
    std::string error;
  };
  const std::vector<Case> cases = {{"Groq", "encountered unexpected or invalid data: Invalid provider: Groq"},
                                   {"gemini", "encountered unexpected or invalid data: Invalid provider: gemini"}};
  for (const auto& c : cases) {
    auto got = SettingsRepository::get_api_key(pool_, c.provider, sealer_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    auto saved = SettingsRepository::save_api_key(pool_, c.provider, "k", sealer_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), c.error);
    auto deleted = SettingsRepository::delete_api_key(pool_, c.provider);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(), c.error);
  }
  auto custom = SettingsRepository::save_api_key(pool_, "custom-openai", "k", sealer_);
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().text(),
            "custom-openai provider should use save_custom_openai_config() instead of save_api_key()");

  // Providers without a stored key: reads give none, writes succeed and write nothing.
  for (const char* p : {"hosted", "builtin-ai"}) {
    EXPECT_EQ(*SettingsRepository::get_api_key(pool_, p, sealer_), std::nullopt);
    EXPECT_TRUE(SettingsRepository::save_api_key(pool_, p, "k", sealer_));
    EXPECT_TRUE(SettingsRepository::delete_api_key(pool_, p));
  }
  EXPECT_TRUE(SettingsRepository::save_transcript_api_key(pool_, "parakeet", "k", sealer_));
  EXPECT_EQ(*SettingsRepository::get_transcript_api_key(pool_, "parakeet", sealer_), std::nullopt);
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM settings) + (SELECT COUNT(*) FROM transcript_settings) AS n"), 0);
}

TEST_F(SettingsRepositoryTest, SavedKeysAreSealedAtRestAndReadBack) {
  const std::string groq = "gsk_live_0123456789abcdef";
  const std::string openai = "sk-proj-fedcba9876543210";
  const std::string eleven = "el-key-424242424242";
  LogCapture logs;
  ASSERT_TRUE(SettingsRepository::save_api_key(pool_, "groq", groq, sealer_));
  ASSERT_TRUE(SettingsRepository::save_api_key(pool_, "openai", openai, sealer_));
  ASSERT_TRUE(SettingsRepository::save_transcript_api_key(pool_, "elevenLabs", eleven, sealer_));

  EXPECT_EQ(*SettingsRepository::get_api_key(pool_, "groq", sealer_), groq);
  EXPECT_EQ(*SettingsRepository::get_transcript_api_key(pool_, "elevenLabs", sealer_), eleven);
  auto setting = SettingsRepository::get_model_config(pool_, sealer_);
  ASSERT_TRUE(setting && *setting);
  EXPECT_EQ((*setting)->provider, "groq");  // the second save left the first provider
  EXPECT_EQ((*setting)->model, "");
  EXPECT_EQ((*setting)->openaiApiKey, openai);
  auto tsetting = SettingsRepository::get_transcript_config(pool_, sealer_);
  ASSERT_TRUE(tsetting && *tsetting);
  EXPECT_EQ((*tsetting)->provider, "elevenLabs");
  EXPECT_EQ((*tsetting)->elevenLabsApiKey, eleven);

  auto stored = text("SELECT groqApiKey AS v FROM settings");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(SecretSealer::is_sealed(*stored));
  const std::string bytes = all_database_bytes();
  for (const auto& key : {groq, openai, eleven}) {
    EXPECT_EQ(bytes.find(key), std::string::npos) << key;
    EXPECT_FALSE((logs.count_containing(key) > 0));
  }

  ASSERT_TRUE(SettingsRepository::delete_api_key(pool_, "groq"));
  EXPECT_EQ(*SettingsRepository::get_api_key(pool_, "groq", sealer_), std::nullopt);
  ASSERT_TRUE(SettingsRepository::clear_transcript_api_key(pool_, "elevenLabs"));
  EXPECT_EQ(*SettingsRepository::get_transcript_api_key(pool_, "elevenLabs", sealer_), std::nullopt);
}

TEST_F(SettingsRepositoryTest, LegacyClearTextReadThenSealedAtNextSave) {
  exec("INSERT INTO settings (id, provider, model, whisperModel, anthropicApiKey) "
       "VALUES ('1', 'claude', 'm', 'w', 'sk-ant-legacy')");
  EXPECT_EQ(*SettingsRepository::get_api_key(pool_, "claude", sealer_), "sk-ant-legacy");
  ASSERT_TRUE(SettingsRepository::save_api_key(pool_, "claude", "sk-ant-legacy", sealer_));
  EXPECT_TRUE(SecretSealer::is_sealed(*text("SELECT anthropicApiKey AS v FROM settings")));
  EXPECT_EQ(*SettingsRepository::get_api_key(pool_, "claude", sealer_), "sk-ant-legacy");
}

TEST_F(SettingsRepositoryTest, EndpointsWithCredentialsAreSealedAtRest) {
  const std::string ollama = "http://admin:ollama-pw-77@127.0.0.1:11434";
  const std::string custom = "https://user:custom-pw-99@llm.example.test/v1";
  ASSERT_TRUE(SettingsRepository::save_model_config(pool_, "ollama", "m", "w", ollama, sealer_));
  ASSERT_TRUE(SettingsRepository::save_custom_openai_config(
      pool_, R"({"endpoint":")" + custom + R"(","apiKey":"k","model":"gpt"})", sealer_));

  auto setting = SettingsRepository::get_model_config(pool_, sealer_);
  ASSERT_TRUE(setting && *setting);
  EXPECT_EQ((*setting)->ollamaEndpoint, ollama);
  EXPECT_NE((*setting)->customOpenAIConfig->find(custom), std::string::npos) << *(*setting)->customOpenAIConfig;
  auto config = SettingsRepository::get_custom_openai_config(pool_, sealer_);
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->endpoint, custom);
  EXPECT_TRUE(SecretSealer::is_sealed(*text("SELECT ollamaEndpoint AS v FROM settings")));
  const std::string bytes = all_database_bytes();
  for (const char* secret : {"ollama-pw-77", "custom-pw-99", "admin:"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }

  // Endpoints without credentials, and ones stored in clear before, are kept and read as they are.
  ASSERT_TRUE(SettingsRepository::save_model_config(pool_, "ollama", "m", "w", "http://127.0.0.1:11434", sealer_));
  EXPECT_EQ(*text("SELECT ollamaEndpoint AS v FROM settings"), "http://127.0.0.1:11434");
  exec("UPDATE settings SET ollamaEndpoint = 'http://old:pw@127.0.0.1'");
  EXPECT_EQ((*SettingsRepository::get_model_config(pool_, sealer_))->ollamaEndpoint, "http://old:pw@127.0.0.1");
}

TEST_F(SettingsRepositoryTest, MissingSealingKeyReadsAsNoneWithProviderOnlyWarning) {
  ASSERT_TRUE(SettingsRepository::save_api_key(pool_, "openrouter", "or-secret-value-1", sealer_));
  ASSERT_TRUE(store_->remove(SEALING_KEY_NAME));
  sealer_.forget_cached_key();
  LogCapture logs;
  auto got = SettingsRepository::get_api_key(pool_, "openrouter", sealer_);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, util::LogLevel::Warn);
  EXPECT_NE(lines[0].message.find("openrouter"), std::string::npos);
  EXPECT_EQ(lines[0].message.find("czseal"), std::string::npos);
  EXPECT_EQ(lines[0].message.find("or-secret"), std::string::npos);
  // Reading never creates a new key behind the user's back.
  EXPECT_EQ(*store_->load(SEALING_KEY_NAME), std::nullopt);
}

TEST_F(SettingsRepositoryTest, ModelConfigAndCustomProvider) {
  ASSERT_TRUE(SettingsRepository::save_model_config(pool_, "ollama", "llama3", "base", "http://127.0.0.1:11434"));
  ASSERT_TRUE(SettingsRepository::save_model_config(pool_, "ollama", "llama3", "base", std::nullopt));
  EXPECT_EQ(text("SELECT ollamaEndpoint AS v FROM settings"), std::nullopt);

  ASSERT_TRUE(SettingsRepository::save_custom_openai_config(
      pool_, R"({"endpoint":"http://127.0.0.1:9/v1","apiKey":"custom-secret-77","model":"m","maxTokens":512,)"
             R"("temperature":0.5,"topP":null})",
      sealer_));
  EXPECT_EQ(text("SELECT provider AS v FROM settings"), "ollama");
  EXPECT_EQ(all_database_bytes().find("custom-secret-77"), std::string::npos);
  auto config = SettingsRepository::get_custom_openai_config(pool_, sealer_);
  ASSERT_TRUE(config && *config) << (config ? "none" : config.error().text());
  EXPECT_EQ(**config, (CustomOpenAIConfig{"http://127.0.0.1:9/v1", "custom-secret-77", "m", 512, 0.5f, {}}));
  EXPECT_EQ(*SettingsRepository::get_api_key(pool_, "custom-openai", sealer_), "custom-secret-77");
  auto setting = SettingsRepository::get_model_config(pool_, sealer_);
  ASSERT_TRUE(setting && *setting);
  EXPECT_NE((*setting)->customOpenAIConfig->find("custom-secret-77"), std::string::npos);

  ASSERT_TRUE(SettingsRepository::delete_api_key(pool_, "custom-openai"));
  EXPECT_EQ(*SettingsRepository::get_custom_openai_config(pool_, sealer_), std::nullopt);

  exec("UPDATE settings SET customOpenAIConfig = '{\"model\":\"m\"}'");
  auto bad = SettingsRepository::get_custom_openai_config(pool_, sealer_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: missing field `endpoint`");
  EXPECT_FALSE(SettingsRepository::get_api_key(pool_, "custom-openai", sealer_));
}

TEST(CustomOpenAIConfigReader, Forms) {
  auto minimal = parse_custom_openai_config(R"({"endpoint":"e","model":"m","extra":1})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (CustomOpenAIConfig{"e", {}, "m", {}, {}, {}}));
  auto array = parse_custom_openai_config(R"(["e","k","m",7,null,0.25])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, (CustomOpenAIConfig{"e", "k", "m", 7, {}, 0.25f}));
  for (const char* bad : {R"({"endpoint":"e"})", R"({"endpoint":"e","model":"m","maxTokens":"9"})",
                          R"({"endpoint":"e","model":"m","model":"n"})", R"(["e","k","m"])", "[]x"}) {
    EXPECT_FALSE(parse_custom_openai_config(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::database
