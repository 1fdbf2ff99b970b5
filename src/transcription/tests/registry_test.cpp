#include "transcription/providers/registry.h"

#include <gtest/gtest.h>

#include "transcription/tests/provider_test_support.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/answer_schema.h"
#include "util/testing/http_stub.h"

namespace corvane::transcription {
namespace {

using testing::FakeParakeet;
using testing::FakeWhisper;
using testing::run_task;
using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

database::TranscriptConfig config(std::string provider, std::string model = "m",
                                  std::optional<std::string> base_url = std::nullopt,
                                  std::optional<std::string> key = std::nullopt) {
  return database::TranscriptConfig{.provider = std::move(provider), .model = std::move(model),
                                    .api_key = std::move(key), .base_url = std::move(base_url)};
}

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    whisper_engine_slot().clear_for_tests();
    parakeet_engine_slot().clear_for_tests();
  }
  ConnectionTestResult test(database::TranscriptConfig c) {
    return run_task(runtime_, [c]() { return test_transcription_provider(c); });
  }
  util::Result<std::vector<std::string>> list(std::string provider, std::optional<std::string> key,
                                              std::optional<std::string> base) {
    return run_task(runtime_, [=]() { return list_transcription_models(provider, key, base); });
  }
  shell::Runtime runtime_{2, 2};
};

TEST_F(RegistryTest, CreateEngineByExactId) {
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"Groq", "Unknown transcription provider: 'Groq'"},
      {"localWhisper", "Whisper engine not initialized. Please load a model first."},
      {"parakeet", "Parakeet engine not initialized. Please load a model first."},
      {"elevenlabs", "Streaming provider 'elevenlabs' is not yet implemented. Coming in a future update."}};
  for (const auto& [id, text] : refusals) {
    auto got = ProviderRegistry::create_engine(config(id));
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error(), text);
  }

  auto remote = ProviderRegistry::create_engine(config("together", "whisper-large-v3"));
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(remote->kind(), TranscriptionEngine::Kind::Provider);
  EXPECT_EQ(remote->label(), "Together AI");
  EXPECT_TRUE(run_task(runtime_, [e = *remote]() { return e.is_model_loaded(); })) << "no network needed";

  auto whisper = std::make_shared<FakeWhisper>();
  whisper->state.model = "base";
  whisper_engine_slot().fill(whisper);
  {
    auto engine = ProviderRegistry::create_engine(config("localWhisper"));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->label(), "Whisper (direct)");
    EXPECT_EQ(engine->whisper_engine(), whisper);
    EXPECT_TRUE(run_task(runtime_, [e = *engine]() { return e.is_model_loaded(); }));
  }
  EXPECT_EQ(whisper_engine_slot().get(), whisper) << "dropping the handle leaves the shared engine in its slot";
  EXPECT_EQ(whisper->state.model, "base");
}

TEST_F(RegistryTest, LocalTestsNeverWaitForALoad) {
  auto parakeet = std::make_shared<FakeParakeet>();
  parakeet_engine_slot().fill(parakeet);
  auto unloaded = test(config("parakeet"));
  EXPECT_EQ(to_json(unloaded).dump(),
            R"j({"success":false,"latencyMs":0,"error":"Engine initialized but no model is loaded",)j"
            R"j("providerInfo":"Parakeet (direct)"})j");

  auto whisper = std::make_shared<FakeWhisper>();
  whisper->state.model = "large-v3";
  whisper_engine_slot().fill(whisper);
  auto loaded = test(config("localWhisper"));
  EXPECT_TRUE(loaded.success);
  EXPECT_EQ(loaded.provider_info, "Whisper (direct) - model: large-v3");
  for (const auto& answer : {unloaded, loaded}) EXPECT_ANSWER_MATCHES_SCHEMA("test_transcription_provider", to_json(answer));

  // A load in progress holds the model state: the test answers "not loaded" at once instead of waiting.
  auto load = whisper->state.lock.try_write();
  ASSERT_TRUE(load);
  auto busy = test(config("localWhisper"));
  EXPECT_FALSE(busy.success);
  EXPECT_EQ(busy.error, "Engine initialized but no model is loaded");
  EXPECT_EQ(busy.provider_info, "Whisper (direct)");
}

TEST_F(RegistryTest, RemoteTestListsModelsAndLooksForTheConfiguredOne) {
  HttpStub stub([](const StubRequest&) {
    return StubReply{200, R"({"data":[{"id":"whisper-1"},{"id":"gpt-4o-transcribe"},{"id":"gpt-4o"}]})"};
  });
  auto missing = test(config("openai", "m", stub.base_url(), "   "));
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.error, "Connected successfully but model 'm' not found in 2 available models");
  EXPECT_EQ(missing.provider_info, "OpenAI - model: m");
  ASSERT_EQ(stub.request_count(), 1u);
  EXPECT_NE(stub.requests()[0].raw_head.find("Authorization: Bearer    \r\n"), std::string::npos)
      << "the test sends a blank key as configured:\n"
      << stub.requests()[0].raw_head;

  auto found = test(config("openai", "whisper-1", stub.base_url()));
  EXPECT_TRUE(found.success);
  EXPECT_EQ(found.provider_info, "OpenAI - model: whisper-1");
  EXPECT_FALSE(found.error);
  for (const auto& answer : {missing, found}) EXPECT_ANSWER_MATCHES_SCHEMA("test_transcription_provider", to_json(answer));

  auto listed = list("openai", "   ", stub.base_url());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::string>{"whisper-1", "gpt-4o-transcribe"}));
  EXPECT_ANSWER_MATCHES_SCHEMA("list_transcription_models", util::OrderedJson(*listed));
  EXPECT_FALSE(stub.requests().back().header("authorization")) << "the listing drops a blank key";
}

TEST_F(RegistryTest, RefusalsNeedNoNetwork) {
  auto streaming = test(config("deepgram"));
  EXPECT_EQ(to_json(streaming).dump(),
            R"({"success":false,"latencyMs":0,"error":"Streaming provider 'deepgram' connection testing is not yet implemented"})");
  EXPECT_ANSWER_MATCHES_SCHEMA("test_transcription_provider", to_json(streaming));
  auto unknown = test(config("Groq"));
  EXPECT_EQ(unknown.error, "Unknown provider: 'Groq'");
  EXPECT_EQ(unknown.latency_ms, 0u);

  const std::vector<std::pair<std::pair<std::string, std::optional<std::string>>, std::string>> listings = {
      {{"parakeet", "http://127.0.0.1:9"}, "Local providers don't support remote model listing"},
      {{"localWhisper", std::nullopt}, "Local providers don't support remote model listing"},
      {{"deepgram", std::nullopt},
       "Cannot resolve base URL: Invalid URL scheme 'wss'. Only http and https are allowed."},
      {{"mystery", std::nullopt}, "Cannot resolve base URL: Unknown provider 'mystery' requires a base URL"}};
  for (const auto& [args, text] : listings) {
    auto got = list(args.first, std::nullopt, args.second);
    ASSERT_FALSE(got) << args.first;
    EXPECT_EQ(got.error(), text);
  }
}

TEST_F(RegistryTest, CommandsDecodeTheirArguments) {
  auto table = std::make_shared<shell::CommandTable>();
  for (auto& entry : provider_registry_commands()) ASSERT_TRUE(table->add(std::move(entry)));
  shell::ShellHooks hooks;
  hooks.invoke_handler = shell::Dispatcher(table).handler();
  auto app = shell::HeadlessShell::build(std::move(hooks)).value();

  auto bad = app->invoke("test_transcription_provider", {{"config", {{"provider", "openai"}}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().get<std::string>().find("missing field `model`"), std::string::npos) << bad.error().dump();

  auto refused = app->invoke("test_transcription_provider",
                             {{"config", {{"provider", "assemblyai"}, {"model", "x"}, {"apiKey", nullptr}}}});
  ASSERT_TRUE(refused) << refused.error().dump();
  EXPECT_EQ((*refused)["success"], false);
  EXPECT_FALSE(refused->contains("providerInfo"));
  EXPECT_ANSWER_MATCHES_SCHEMA("test_transcription_provider", *refused);

  auto local = app->invoke("list_transcription_models", {{"provider", "parakeet"}});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "Local providers don't support remote model listing");
}

}  // namespace
}  // namespace corvane::transcription
