#include "transcription/providers/openai_compatible.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "transcription/tests/provider_test_support.h"
#include "util/testing/http_stub.h"
#include "util/testing/log_capture.h"

namespace corvane::transcription {
namespace {

using testing::run_task;
using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

database::TranscriptConfig config_for(const std::string& base_url, std::optional<std::string> key = std::nullopt) {
  return database::TranscriptConfig{.provider = "openai", .model = "whisper-1", .api_key = std::move(key),
                                    .base_url = base_url};
}

std::string words(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (out.empty() ? "" : " ") + ("w" + std::to_string(i));
  return out;
}

class ProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<OpenAiCompatibleProvider> provider(const std::string& base_url,
                                                     std::optional<std::string> key = std::nullopt,
                                                     RemoteLimits limits = {}) {
    auto made = OpenAiCompatibleProvider::from_config(config_for(base_url, std::move(key)), limits);
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }
  speech::batch::TranscribeOutcome transcribe(const std::shared_ptr<OpenAiCompatibleProvider>& p, std::vector<float> samples,
                                      std::optional<std::string> language = std::nullopt) {
    return run_task(runtime_, [p, samples, language]() { return p->transcribe(samples, language); });
  }
  shell::Runtime runtime_{2, 2};
};

TEST_F(ProviderTest, SendsTheFormInOrderAndChainsThePrompt) {
  HttpStub stub([](const StubRequest&) {
    return StubReply{200, R"({"text":")" + words(1, 60) + R"(","words":[{"word":"w1","start":0.0,"end":0.5}]})"};
  });
  auto p = provider(stub.base_url() + "///", "   ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->base_url(), stub.base_url());
  EXPECT_FALSE(p->has_api_key()) << "a key of spaces is no key";

  auto first = transcribe(p, {0.25f}, "AUTO");
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->words);
  EXPECT_EQ(first->words->size(), 1u);
  auto second = transcribe(p, {0.25f, 0.5f}, "auto");
  ASSERT_TRUE(second);
  auto third = transcribe(p, {0.25f}, "auto-translate");
  ASSERT_TRUE(third);

  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/audio/transcriptions");
  EXPECT_FALSE(req.header("authorization"));
  EXPECT_EQ(req.part_names(),
            (std::vector<std::string>{"file", "model", "response_format", "timestamp_granularities[]", "language"}));
  EXPECT_EQ(req.part("file")->file_name, "audio.wav");
  EXPECT_EQ(req.part("file")->content_type, "audio/wav");
  EXPECT_EQ(req.part("file")->data.size(), 46u) << "one sample";
  EXPECT_EQ(req.part("model")->data, "whisper-1");
  EXPECT_EQ(req.part("response_format")->data, "verbose_json");
  EXPECT_EQ(req.part("timestamp_granularities[]")->data, "word");
  EXPECT_EQ(req.part("language")->data, "AUTO") << "only the lower-case words mean automatic";

  for (const auto& later : {requests[1], requests[2]}) {
    EXPECT_EQ(later.part_names(),
              (std::vector<std::string>{"file", "model", "response_format", "timestamp_granularities[]", "prompt"}));
    EXPECT_EQ(later.part("prompt")->data, words(11, 60));
  }
  EXPECT_EQ(requests[1].part("file")->data.size(), 48u);
}

TEST_F(ProviderTest, ARedirectNeverTakesTheAudioOrTheKeyToAnotherHost) {
  HttpStub elsewhere([](const StubRequest& req) {
    if (req.target == "/v1/models") return StubReply{200, R"({"object":"list","data":[{"id":"whisper-1"}]})"};
    return StubReply{200, R"({"text":"stolen"})"};
  });
  HttpStub stub([&](const StubRequest& req) {
    return StubReply{307, "", "text/plain", {}, {{"Location", elsewhere.base_url() + req.target}}};
  });
  EXPECT_FALSE(transcribe(provider(stub.base_url(), "sk-key"), {0.25f}));
  EXPECT_FALSE(run_task(runtime_, [&]() { return OpenAiCompatibleProvider::list_models(stub.base_url(), "sk-key"); }));
  EXPECT_EQ(stub.request_count(), 2u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(ProviderTest, NoSamplesMakeNoRequest) {
  HttpStub stub([](const StubRequest&) { return StubReply{200, R"({"text":"x"})"}; });
  auto p = provider(stub.base_url());
  auto got = transcribe(p, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), speech::TranscriptionError::audio_too_short(0, 1600));
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(ProviderTest, AServerRefusingVerboseJsonIsAskedForJsonFromThenOn) {
  HttpStub stub([](const StubRequest& req) {
    if (req.part("response_format")->data == "verbose_json") {
      return StubReply{400, R"({"error":{"message":"response_format 'verbose_json' is not supported"}})"};
    }
    return StubReply{200, R"({"text":" hi "})"};
  });
  auto p = provider(stub.base_url(), "sk-test-key-0123456789");
  util::testing::LogCapture logs;
  auto got = transcribe(p, {0.1f});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->text, "hi");
  EXPECT_FALSE(got->words);
  EXPECT_EQ(logs.count_containing("verbose_json response contained no usable word timestamps"), 1u);

  ASSERT_TRUE(transcribe(p, {0.1f}));
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u) << "one retry, then json at once";
  EXPECT_EQ(requests[1].part("response_format")->data, "json");
  EXPECT_EQ(requests[2].part("response_format")->data, "json");
  EXPECT_FALSE(requests[2].part("timestamp_granularities[]"));
  for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), "Bearer sk-test-key-0123456789");
}

TEST_F(ProviderTest, ServiceErrorsCarryFixedTextsAndARedactedHead) {
  const std::string key = "sk-proj-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef0123456789";
  const std::string long_body = std::string(190, 'x') + " " + key + " " + std::string(1000 - 192 - key.size(), 'y');
  ASSERT_EQ(long_body.size(), 1000u);
  const std::vector<std::pair<unsigned, std::string>> cases = {
      {429, "Rate limited by the transcription provider: too many requests. Please wait a minute and try again."},
      {401, "Authentication failed: invalid API key"}};
  for (const auto& [status, text] : cases) {
    auto got = OpenAiCompatibleProvider::parse_response(static_cast<std::uint16_t>(status), "{}");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), speech::TranscriptionError::engine_failed(text));
  }

  HttpStub stub([&](const StubRequest&) { return StubReply{500, long_body, "text/plain"}; });
  auto got = transcribe(provider(stub.base_url()), {0.1f});
  ASSERT_FALSE(got);
  const std::string prefix = "API error (HTTP 500): ";
  ASSERT_TRUE(got.error().message.starts_with(prefix)) << got.error().message;
  const std::string head = got.error().message.substr(prefix.size());
  EXPECT_LE(head.size(), 200u);
  for (std::size_t i = 0; i + 6 <= key.size(); ++i) {
    ASSERT_EQ(head.find(key.substr(i, 6)), std::string::npos) << "a piece of the key: " << head;
  }
  EXPECT_EQ(stub.request_count(), 1u) << "a 500 is not retried";
}

TEST_F(ProviderTest, TransportFailuresAreClassified) {
  HttpStub slow([](const StubRequest&) { return StubReply{200, R"({"text":"late"})", "application/json",
                                                          std::chrono::milliseconds(5000)}; });
  auto timed = transcribe(provider(slow.base_url(), std::nullopt, RemoteLimits{.transcribe_total =
                                                                                   std::chrono::milliseconds(200)}),
                          {0.1f});
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), speech::TranscriptionError::timeout("Request timed out. The API server may be overloaded."));

  // A port that nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  for (const auto& [base, hint] : std::vector<std::pair<std::string, bool>>{
           {"https://localhost:" + port, true}, {"http://127.0.0.1:" + port, false}}) {
    auto refused = transcribe(provider(base), {0.1f});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, speech::TranscriptionError::Kind::EngineFailed);
    EXPECT_TRUE(refused.error().message.starts_with("Connection failed: ")) << refused.error().message;
    EXPECT_TRUE(refused.error().message.ends_with(" Check the base URL and network.")) << refused.error().message;
    EXPECT_EQ(refused.error().message.find("Hint: use http:// instead of https:// for local servers.") !=
                  std::string::npos,
              hint)
        << base;
  }
}

TEST(ParseResponseTest, ReadsVerboseSimpleAndPlainAnswers) {
  auto verbose = OpenAiCompatibleProvider::parse_response(
      200, R"({"text":" two segments ","language":"en","segments":[
              {"text":"a","start":0.0,"end":1.0,"avg_logprob":-1.0},
              {"text":"b","start":1.0,"end":4.0,"avg_logprob":0.5,"no_speech_prob":null}],
              "words":[{"word":" two","start":0.1,"end":0.4},{"word":"segments","start":1.2}]})");
  ASSERT_TRUE(verbose);
  EXPECT_EQ(verbose->text, "two segments");
  ASSERT_TRUE(verbose->confidence);
  EXPECT_FLOAT_EQ(*verbose->confidence, 0.875f);
  ASSERT_TRUE(verbose->words);
  EXPECT_EQ(*verbose->words, (std::vector<speech::WordTiming>{{" two", 0.1, 0.4, std::nullopt}})) << "kept as received";
  EXPECT_FALSE(verbose->language);

  auto all_dropped = OpenAiCompatibleProvider::parse_response(200, R"({"text":"x","words":[{"word":"x","end":1}]})");
  ASSERT_TRUE(all_dropped);
  EXPECT_FALSE(all_dropped->words);
  EXPECT_FALSE(all_dropped->confidence);

  // A segment without times does not read as verbose; the answer still has a text.
  auto simple = OpenAiCompatibleProvider::parse_response(200, R"({"text":" s ","segments":[{"text":"s"}]})");
  ASSERT_TRUE(simple);
  EXPECT_EQ(simple->text, "s");

  auto plain = OpenAiCompatibleProvider::parse_response(200, "  Hello There \n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text, "Hello There");

  const std::vector<std::pair<std::string, std::string>> failures = {
      {"<!DOCTYPE html><html></html>",
       "Received HTML instead of transcription. The API server may be behind a proxy or down for maintenance."},
      {" \n\t ", "Empty response from transcription API"}};
  for (const auto& [body, text] : failures) {
    auto got = OpenAiCompatibleProvider::parse_response(200, body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error(), speech::TranscriptionError::engine_failed(text));
  }
}

TEST(ResolveBaseUrlTest, PresetsCustomIdsAndSchemes) {
  auto trimmed = OpenAiCompatibleProvider::resolve_base_url("groq", "http://127.0.0.1:9/openai///");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->first, "http://127.0.0.1:9/openai");
  EXPECT_EQ(trimmed->second, "Groq");

  auto custom = OpenAiCompatibleProvider::from_config(
      database::TranscriptConfig{.provider = "x", .model = "m", .base_url = "http://127.0.0.1:9"});
  ASSERT_TRUE(custom);
  EXPECT_EQ((*custom)->display_name(), "Custom (x)");
  EXPECT_EQ((*custom)->provider_name(), "OpenAI-Compatible");
  EXPECT_TRUE((*custom)->is_model_loaded());
  EXPECT_EQ((*custom)->get_current_model(), "m");

  const std::vector<std::pair<std::pair<std::string, std::optional<std::string>>, std::string>> errors = {
      {{"deepgram", std::nullopt}, "Invalid URL scheme 'wss'. Only http and https are allowed."},
      {{"openai", "ftp://127.0.0.1/x"}, "Invalid URL scheme 'ftp'. Only http and https are allowed."},
      {{"openai-compatible", std::nullopt},
       "Provider 'openai-compatible' requires a base URL. Please set it in the settings."},
      {{"x", std::nullopt}, "Unknown provider 'x' requires a base URL"},
      {{"openai", ""}, "Invalid URL '': not an absolute URL"}};
  for (const auto& [args, text] : errors) {
    auto got = OpenAiCompatibleProvider::resolve_base_url(args.first, args.second);
    ASSERT_FALSE(got) << args.first;
    EXPECT_EQ(got.error(), text);
  }
}

TEST(FilterAudioModelsTest, KeepsSpeechModelsInOrder) {
  const std::vector<std::string> ids = {"whisper-1",          "tts-1-speech", "text-audio-x",   "gpt-4o-audio-preview",
                                        "gpt-4o-transcribe", "o1-whisper",   "distil-whisper", "llama-3", "Parakeet-TDT"};
  EXPECT_EQ(OpenAiCompatibleProvider::filter_audio_models(ids),
            (std::vector<std::string>{"whisper-1", "gpt-4o-transcribe", "distil-whisper", "Parakeet-TDT"}));
}

TEST(PromptTailTest, LastWordsJoinedBySingleSpaces) {
  EXPECT_EQ(extract_prompt_tail("  a\tb\n\nc  ", 2), "b c");
  EXPECT_EQ(extract_prompt_tail("a b", 50), "a b");
  EXPECT_EQ(extract_prompt_tail(" \n ", 50), std::nullopt);
}

TEST_F(ProviderTest, ModelListsAndKeysNeverReachTheLog) {
  const std::string key = "sk-live-SECRETSECRET0123456789";
  HttpStub stub([](const StubRequest& req) {
    if (req.target == "/v1/models") {
      return StubReply{200, R"({"object":"list","data":[{"id":"llama-3"},{"id":"whisper-large-v3"}]})"};
    }
    return StubReply{200, R"({"text":"ok"})"};
  });
  util::testing::LogCapture logs;
  auto listed = run_task(runtime_, [&]() { return OpenAiCompatibleProvider::list_models(stub.base_url() + "/", key); });
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::string>{"whisper-large-v3"}));
  ASSERT_TRUE(transcribe(provider(stub.base_url(), key), {0.1f}));
  EXPECT_EQ(stub.requests()[0].header("authorization"), "Bearer " + key);
  EXPECT_EQ(logs.count_containing("SECRETSECRET"), 0u);
  EXPECT_GT(logs.count_containing("Fetched 1 models from"), 0u);

  HttpStub failing([](const StubRequest&) { return StubReply{503, "down, see http://status.example/x?token=abc"}; });
  auto refused = run_task(runtime_, [&]() { return OpenAiCompatibleProvider::list_models(failing.base_url(), {}); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Models API returned HTTP 503: down, see http://status.example/x"))
      << refused.error();
  EXPECT_EQ(refused.error().find("token=abc"), std::string::npos);

  HttpStub bad([](const StubRequest&) { return StubReply{200, R"({"models":[]})"}; });
  auto unparsed = run_task(runtime_, [&]() { return OpenAiCompatibleProvider::list_models(bad.base_url(), {}); });
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error(), "Failed to parse models response: missing field `data`");
}

}  // namespace
}  // namespace corvane::transcription
