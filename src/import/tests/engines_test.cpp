/*
 * Checks how import preparation turns a provider name and stored settings into an engine, with a
 * fake settings source in place of a database and loaded models. Each test writes the fields of
 * FakeSources, and prepare() hands that object, the request and the unit count to
 * prepare_import_engine. What comes back is an engine, a result without an engine, or an error
 * text. One test passes an empty engine on to transcribe_units, and another sends a request to a
 * local HTTP stub to see the exact header.
 */
#include "import/engines.h"

#include <gtest/gtest.h>

#include "import/tests/import_test_support.h"
#include "import/unit_loop.h"
#include "util/testing/http_stub.h"
#include "util/testing/log_capture.h"

namespace corvane::import {
namespace {

namespace tx = transcription;

// Settings a test writes; every read is counted.
class FakeSources final : public EngineSources {
 public:
  bool app_state = true;
  util::Result<bool> gate = true;
  std::optional<std::string> key;
  std::optional<std::string> store_base_url;
  std::optional<std::string> stored_model;
  std::optional<std::string> base_url;
  // Grows with engine, key, store, model and base URL lookups. The app state and the speaker gate
  // answer without raising it, so a zero still allows both to be asked.
  int reads = 0;

  bool app_state_available() override { return app_state; }
  util::Result<bool> speaker_diarization_gate() override { return gate; }
  std::shared_ptr<tx::WhisperEngineInterface> whisper_engine() override {
    ++reads;
    return nullptr;
  }
  std::shared_ptr<tx::ParakeetEngineInterface> parakeet_engine() override {
    ++reads;
    return nullptr;
  }
  util::Result<std::optional<std::string>> transcript_api_key(std::string_view) override {
    ++reads;
    return key;
  }
  util::Result<database::TranscriptStoreFields> transcript_store_fields() override {
    ++reads;
    database::TranscriptStoreFields fields;
    fields.base_url = store_base_url;
    return fields;
  }
  // Two layers: the Result says whether the lookup worked, the inner optional whether a choice is
  // stored. Without stored_model the lookup succeeds and holds no choice.
  util::Result<std::optional<StoredTranscriptChoice>> transcript_config() override {
    ++reads;
    if (!stored_model) return std::optional<StoredTranscriptChoice>();
    return std::optional<StoredTranscriptChoice>(StoredTranscriptChoice{"openai-compatible", *stored_model});
  }
  std::optional<std::string> default_base_url(std::string_view) override {
    ++reads;
    return base_url;
  }
};

class EnginesTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::clear_batch_flags(); }
  util::Result<PreparedEngine> prepare(std::optional<std::string> provider, std::size_t units,
                                       std::optional<std::string> model = std::nullopt) {
    ImportEngineRequest request{std::move(provider), std::move(model)};
    return testing::run(runtime_, prepare_import_engine(import_profile(), sources_, request, units));
  }
  shell::Runtime runtime_{2, 2};
  FakeSources sources_;
};

TEST_F(EnginesTest, NoUnitsTouchNoEngineAndReadNoProviderSetting) {
  // With zero units neither the null engines nor the unset key may cause an error, and the unknown
  // name "elsewhere" passes as well.
  for (std::string provider : {"localWhisper", "parakeet", "openai", "openai-compatible", "groq", "elsewhere"}) {
    auto prepared = prepare(provider, 0);
    ASSERT_TRUE(prepared) << provider << ": " << prepared.error();
    EXPECT_FALSE(prepared->engine) << provider;
    EXPECT_TRUE(prepared->diarization_enabled);
  }
  // Checked before the next call, so the zero speaks for the six names above.
  EXPECT_EQ(sources_.reads, 0);
  auto defaulted = prepare(std::nullopt, 0);
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->provider, "localWhisper");
}

TEST_F(EnginesTest, ProviderErrors) {
  struct Case {
    std::string provider;
    std::optional<std::string> key;
    std::string error;
  };
  // A blank or empty key gives the same error as no key. For openai-compatible it is the base URL
  // that stops the preparation.
  for (const auto& c : std::vector<Case>{
           {"localWhisper", std::nullopt, "Whisper engine not initialized"},
           {"parakeet", std::nullopt, "Parakeet engine not initialized"},
           {"openai", std::nullopt, "No API key configured for provider: openai"},
           {"openai", "   ", "No API key configured for provider: openai"},
           {"groq", "", "No API key configured for provider: groq"},
           {"openai-compatible", "k", "OpenAI-compatible base URL not configured"},
       }) {
    sources_.key = c.key;
    EXPECT_EQ(prepare(c.provider, 1).error(), c.error) << c.provider;
  }
  // The key is still "k" from the last row, so this error cannot come from the key check.
  sources_.app_state = false;
  EXPECT_EQ(prepare("openai", 1).error(), "App state not available");
}

TEST_F(EnginesTest, AnUnknownProviderSelectsNoEngineAndTheLoopRefusesTheFirstUnit) {
  // Differs from "localWhisper" only in the case of its first letter. Preparation succeeds, and
  // the error comes later from the loop.
  auto prepared = prepare("LocalWhisper", 2);
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->engine) << "the provider names are compared exactly";
  config::BatchAudioSlot slot{std::make_shared<testing::FakeSlotEnvironment>()};
  BatchRun run;
  run.runtime = &runtime_;
  run.slot = &slot;
  std::vector<SpeechSegment> units = {{std::vector<float>(1'600, 0.1f), 0.0, 100.0, 0.9f}};
  EXPECT_EQ(testing::run(runtime_, transcribe_units(run, units, prepared->engine)).error(),
            "No transcription provider initialized");
}

TEST_F(EnginesTest, TheStoredKeyIsSentExactlyAsStored) {
  util::testing::HttpStub stub([](const util::testing::StubRequest&) {
    return util::testing::StubReply{200, R"({"text":"hi"})"};
  });
  // A key is tested for being blank but is not trimmed. In the raw header "Bearer" is followed by
  // its own separator and then the key's leading blank, hence two blanks before k and one after
  // it.
  sources_.key = " k ";
  sources_.base_url = stub.base_url();
  auto prepared = prepare("openai", 1);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(prepared->engine);
  auto provider = std::dynamic_pointer_cast<tx::OpenAiCompatibleProvider>(prepared->engine->batch_provider());
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->model(), "whisper-1");
  auto said = testing::run(runtime_, provider->transcribe(std::vector<float>(16'000, 0.0f), std::nullopt));
  ASSERT_TRUE(said) << said.error().display();
  ASSERT_EQ(stub.request_count(), 1u);
  // Header parsers drop the trailing blank, so the raw head shows what was sent.
  EXPECT_NE(stub.requests()[0].raw_head.find("Authorization: Bearer  k \r\n"), std::string::npos)
      << stub.requests()[0].raw_head;

  // With the default base URL gone, openai-compatible has to take its URL from the store and its
  // model from the stored choice.
  sources_.base_url.reset();
  sources_.store_base_url = stub.base_url();
  sources_.stored_model = "stored-model";
  auto compatible = prepare("openai-compatible", 1);
  ASSERT_TRUE(compatible) << compatible.error();
  EXPECT_EQ(std::dynamic_pointer_cast<tx::OpenAiCompatibleProvider>(compatible->engine->batch_provider())->model(),
            "stored-model");
  // The stored choice is still there but belongs to openai-compatible, so groq must use its own
  // default model.
  auto groq = prepare("groq", 1);
  ASSERT_TRUE(groq) << groq.error();
  EXPECT_EQ(std::dynamic_pointer_cast<tx::OpenAiCompatibleProvider>(groq->engine->batch_provider())->model(),
            "whisper-large-v3-turbo");
}

TEST_F(EnginesTest, KeysAndTheSpeakerGate) {
  EXPECT_EQ(normalize_api_key(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_api_key(""), std::nullopt);
  EXPECT_EQ(normalize_api_key(" \t\n"), std::nullopt);
  EXPECT_EQ(normalize_api_key(" k "), " k ");
  EXPECT_TRUE(import_diarization_enabled_from_gate(true));
  EXPECT_FALSE(import_diarization_enabled_from_gate(false));
  // The capture has to exist before the failing gate is evaluated. A gate that cannot be read
  // counts as off and is logged once.
  util::testing::LogCapture logs;
  EXPECT_FALSE(import_diarization_enabled_from_gate(util::fail("settings unreadable")));
  EXPECT_EQ(logs.count_containing("Import: could not evaluate speaker diarization gate (settings unreadable); skipping "
                                  "speaker identification"),
            1u);
}

}  // namespace
}  // namespace corvane::import
