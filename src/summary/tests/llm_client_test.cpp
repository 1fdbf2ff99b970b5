/*
 * Checks the chat client that serves several providers behind one call: what each provider is
 * sent, how its reply is read and which error text comes out. Most tests build a call with the
 * fixture, point it at a local HTTP stub and run the coroutine to its result, then inspect the
 * recorded requests. OpenAI, Groq, OpenRouter and Claude are rerouted to the stub as a group,
 * while Ollama and the custom endpoint take the stub's address in the call itself. The built-in
 * model uses no HTTP and goes through installed hooks. Name parsing, redaction and other helpers
 * are tested on their own.
 */
#include "summary/llm_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "summary/local_models.h"
#include "summary/tests/summary_test_support.h"

namespace corvane::summary {
namespace {

using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

// The blanks and the newline around the content are there to be trimmed, so a test sees "hi
// there".
const std::string OPENAI_OK = R"({"choices":[{"message":{"content":"  hi there \n"},"finish_reason":"stop"}]})";

class LlmClientTest : public testing::SummaryCallTest {
 protected:
  // Fills what every provider needs and leaves limits, endpoints, app data folder and cancellation
  // token unset, so a test adds only what it is about.
  ChatCall call_to(LLMProvider provider, std::string model = "m") {
    ChatCall call;
    call.client = client_;
    call.provider = provider;
    call.model = std::move(model);
    call.api_key = "sk-test-key-0001";
    call.system_prompt = "sys";
    call.user_prompt = "usr";
    return call;
  }
  LlmOutcome generate(const ChatCall& call) {
    return run<LlmOutcome>([&call] { return generate_summary(call); });
  }
};

// Case is ignored but blanks are not trimmed, so " openai" is unknown. Three spellings lead to the
// built-in provider, and the error repeats the name exactly as it was given.
TEST(LlmProvider, ParsesLowerCasedNamesOnly) {
  struct Case {
    std::string name;
    LLMProvider provider;
  } cases[] = {{"OpenAI", LLMProvider::OpenAI},           {"CLAUDE", LLMProvider::Claude},
               {"groq", LLMProvider::Groq},               {"Ollama", LLMProvider::Ollama},
               {"openRouter", LLMProvider::OpenRouter},   {"Custom-OpenAI", LLMProvider::CustomOpenAI},
               {"builtin-ai", LLMProvider::BuiltInAI},    {"LocalLlama", LLMProvider::BuiltInAI},
               {"local-llama", LLMProvider::BuiltInAI},   {"hosted", LLMProvider::Hosted}};
  for (const auto& c : cases) EXPECT_EQ(provider_from_str(c.name).value(), c.provider) << c.name;
  EXPECT_EQ(provider_from_str(" openai").error(), "Unsupported LLM provider:  openai");
  EXPECT_EQ(provider_from_str("OpenAI ").error(), "Unsupported LLM provider: OpenAI ");
  // The three texts for a provider differ and are not interchangeable: "Custom OpenAI" has a space
  // in its name but none in its debug form.
  EXPECT_EQ(analytics_label(LLMProvider::BuiltInAI), "builtin-ai");
  EXPECT_EQ(provider_name(LLMProvider::CustomOpenAI), "Custom OpenAI");
  EXPECT_EQ(provider_debug(LLMProvider::CustomOpenAI), "CustomOpenAI");
}

TEST(LlmClient, TruncationReasonsAndErrorTexts) {
  // Both spellings count for any provider. A missing finish reason is not taken as a cut-off
  // reply.
  EXPECT_TRUE(is_length_truncation("length"));
  EXPECT_TRUE(is_length_truncation("max_tokens"));
  EXPECT_FALSE(is_length_truncation("stop"));
  EXPECT_FALSE(is_length_truncation(std::nullopt));

  EXPECT_EQ(SummaryError::cancelled().display(), "Summary generation was cancelled");
  EXPECT_EQ(SummaryError::api("bad", 400).display(), "LLM API request failed: bad");
  EXPECT_EQ(SummaryError::other("x").display(), "x");

  // The message inside an error object is preferred, then an error that is itself a string, and
  // otherwise the whole body is returned unchanged.
  EXPECT_EQ(extract_error_message(R"({"error":{"message":"bad","code":1}})"), "bad");
  EXPECT_EQ(extract_error_message(R"({"error":"plain"})"), "plain");
  EXPECT_EQ(extract_error_message("<html>oops</html>"), "<html>oops</html>");
  EXPECT_EQ(extract_error_message(R"({"detail":"x"})"), R"({"detail":"x"})");
  EXPECT_EQ(extract_error_message(R"({"error":{"message":"key sk-abcdefghijkl is wrong"}})"), "key [redacted] is wrong");
  // A key cut into short runs escapes the shape-based redaction; the call's own key is still removed.
  EXPECT_EQ(extract_error_message(R"({"error":"bad key ab12-cd34_ef56-gh78"})", "ab12-cd34_ef56-gh78"),
            "bad key [redacted]");

  // The text up to and including the bracketed address is replaced by a short prefix, so neither
  // the address nor its query reaches the user.
  EXPECT_EQ(sanitize_request_error("error sending request for url (https://api.example.com/v1?k=1): connection reset"),
            "Network error: connection reset");
  // Addresses left in the remaining text are replaced one by one. Each ends at a blank or a
  // closing bracket, which is why the bracket after the first survives.
  EXPECT_EQ(sanitize_request_error("builder error (x): bad http://host/a) and https://b/c d"),
            "Network error: bad [redacted]) and [redacted] d");
  // With no bracketed part to cut, the text keeps its beginning and gets no prefix; just the
  // address is replaced.
  EXPECT_EQ(sanitize_request_error("failed at https://host/path now"), "failed at [redacted] now");

  // A line break cannot be part of a header value, so the key is refused instead of being sent. An
  // empty key is allowed and leaves a single header.
  EXPECT_EQ(ollama_fallback_headers("bad\nkey").error(), "Invalid authorization header");
  EXPECT_EQ(ollama_fallback_headers("").value().size(), 1u);
  // The comparison is on the compact text, so the order of the keys and the written form of the
  // numbers count too.
  EXPECT_EQ(util::to_compact(ollama_compat_body("m", "s", "u")),
            R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
            R"("temperature":0.0,"top_p":1.0,"stream":false,"max_tokens":4096})");
}

TEST_F(LlmClientTest, OpenAiStyleProvidersSendOnlyModelAndMessages) {
  HttpStub stub([](const StubRequest&) { return StubReply{200, OPENAI_OK}; });
  route_providers_to(stub);
  struct Case {
    LLMProvider provider;
    std::string target;
  } cases[] = {{LLMProvider::OpenAI, "/v1/chat/completions"},
               {LLMProvider::Groq, "/openai/v1/chat/completions"},
               {LLMProvider::OpenRouter, "/api/v1/chat/completions"}};
  for (const auto& c : cases) {
    auto call = call_to(c.provider, "gpt-4o");
    // These three options are set so that the body check below can show they are left out for
    // these providers.
    call.max_tokens = 100;
    call.temperature = 0.5f;
    call.top_p = 0.5f;
    auto reply = generate(call);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(reply->text, "hi there");
    EXPECT_FALSE(reply->truncated);
    // One stub serves the whole loop, so the request of the current case is the last one recorded.
    const auto req = stub.requests().back();
    EXPECT_EQ(req.method, "POST");
    // The rerouting swaps the host but keeps each provider's own path, so the target tells the
    // three apart.
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, R"({"model":"gpt-4o","messages":[{"role":"system","content":"sys"},)"
                        R"({"role":"user","content":"usr"}]})");
    EXPECT_EQ(req.header("authorization"), "Bearer sk-test-key-0001");
    EXPECT_EQ(req.header("content-type"), "application/json");
  }
}

TEST_F(LlmClientTest, CustomEndpointSendsTheGivenOptionsAndNoAuthorizationForAnEmptyKey) {
  HttpStub stub([](const StubRequest&) {
    return StubReply{200, R"({"choices":[{"message":{"content":"x"},"finish_reason":"max_tokens"}]})"};
  });
  auto call = call_to(LLMProvider::CustomOpenAI);
  call.api_key = "";
  // The trailing slashes are trimmed before the chat path is added, which gives
  // "/v1/chat/completions".
  call.custom_endpoint = stub.base_url() + "/v1///";
  call.max_tokens = 100;
  call.temperature = 0.9f;
  auto reply = generate(call);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_TRUE(reply->truncated);
  const auto req = stub.requests().at(0);
  EXPECT_EQ(req.target, "/v1/chat/completions");
  // The float 0.9f has to be written as 0.9; widened to a double it would read 0.8999999761581421.
  // top_p was not set and is therefore absent, not null.
  EXPECT_EQ(req.body, R"({"model":"m","messages":[{"role":"system","content":"sys"},)"
                      R"({"role":"user","content":"usr"}],"max_tokens":100,"temperature":0.9})");
  EXPECT_FALSE(req.header("authorization").has_value());

  // Both mistakes below are found before sending, so the request count stays at the 1 from the
  // call above.
  call.custom_endpoint.reset();
  EXPECT_EQ(generate(call).error().display(), "Custom OpenAI endpoint not configured");
  call.custom_endpoint = stub.base_url();
  call.api_key = "bad\x01key";
  EXPECT_EQ(generate(call).error().display(), "Invalid authorization header");
  EXPECT_EQ(stub.request_count(), 1u);
}

// A 302 from the chat service is its answer: the key and the transcript are not sent on to the Location.
TEST_F(LlmClientTest, ARedirectIsTheAnswerAndNeverCarriesTheKeyOn) {
  // A followed redirect would get a valid reply here, so it would turn the expected failure into a
  // success.
  HttpStub elsewhere([](const StubRequest&) { return StubReply{200, OPENAI_OK}; });
  HttpStub stub([&](const StubRequest&) {
    return StubReply{302, "", "text/plain", {}, {{"Location", elsewhere.base_url() + "/v1/chat/completions"}}};
  });
  route_providers_to(stub);
  // The two providers carry the key in different headers, so both ways of sending it are covered.
  for (auto provider : {LLMProvider::OpenAI, LLMProvider::Claude}) {
    auto reply = generate(call_to(provider));
    EXPECT_FALSE(reply.has_value());
  }
  EXPECT_EQ(stub.request_count(), 2u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(LlmClientTest, ClaudeSendsItsOwnHeadersAndReadsTheFirstTextBlock) {
  // The first block has no text and must be skipped rather than treated as an empty reply.
  // "length" marks the reply as truncated here too.
  HttpStub stub([](const StubRequest&) {
    return StubReply{200, R"({"content":[{"type":"tool_use"},{"type":"text","text":" second "}],)"
                          R"("stop_reason":"length"})"};
  });
  route_providers_to(stub);
  auto call = call_to(LLMProvider::Claude, "claude-3-5-sonnet");
  // An empty key still gives an x-api-key header with an empty value, unlike the custom endpoint,
  // which drops its authorization header.
  call.api_key = "";
  auto reply = generate(call);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->text, "second");
  EXPECT_TRUE(reply->truncated);
  const auto req = stub.requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(req.header("authorization").has_value());
  // The call sets no limit, so 8192 is filled in. The system prompt is a field of its own and not
  // one of the messages.
  EXPECT_EQ(req.body, R"({"model":"claude-3-5-sonnet","max_tokens":8192,"system":"sys",)"
                      R"("messages":[{"role":"user","content":"usr"}]})");

  call.api_key = "bad\nkey";
  EXPECT_EQ(generate(call).error().display(), "Invalid API key format");
}

TEST_F(LlmClientTest, ReadersRefuseRepliesWithoutContent) {
  std::string body;
  // The body is read by reference at each request, so changing the variable changes the next
  // reply.
  HttpStub stub([&body](const StubRequest&) { return StubReply{200, body}; });
  route_providers_to(stub);
  // An empty list of choices and a choice without content are told apart: the first is a reply
  // with nothing in it, the second a reply of the wrong shape.
  body = R"({"choices":[]})";
  EXPECT_EQ(generate(call_to(LLMProvider::OpenAI)).error().display(), "No content in LLM response");
  body = R"({"content":[{"type":"image"}]})";
  EXPECT_EQ(generate(call_to(LLMProvider::Claude)).error().display(), "No text content in LLM response");
  body = R"({"choices":[{"message":{}}]})";
  EXPECT_EQ(generate(call_to(LLMProvider::OpenAI)).error().display(),
            "Failed to parse LLM response: missing field `content`");
  body = "not json";
  EXPECT_TRUE(generate(call_to(LLMProvider::OpenAI)).error().display().starts_with("Failed to parse LLM response: "));
}

// The window is computed from the prompt: 1000 tokens, the 4096 of num_predict and 2048 more make
// 7144. A prompt count that reaches the window means the input may have been cut, so the reply is
// flagged although it ended with "stop".
TEST_F(LlmClientTest, OllamaSizesItsContextAndFlagsAFullWindow) {
  unsigned eval_count = 0;
  HttpStub stub([&eval_count](const StubRequest&) {
    return StubReply{200, R"({"message":{"content":" ok "},"done_reason":"stop","prompt_eval_count":)" +
                              std::to_string(eval_count) + "}"};
  });
  auto call = call_to(LLMProvider::Ollama);
  call.api_key = "";
  call.ollama_endpoint = stub.base_url() + "/";
  call.system_prompt = std::string(1000, 'a');
  call.user_prompt = std::string(1857, 'b');  // 2857 ASCII characters: 1000 tokens
  eval_count = 7144;
  auto full = generate(call);
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(full->text, "ok");
  EXPECT_TRUE(full->truncated);
  // One token below the window is still a full read of the prompt, so this is the highest count
  // that is not flagged.
  eval_count = 7143;
  EXPECT_FALSE(generate(call).value().truncated);

  const auto req = stub.requests().at(0);
  // The endpoint is joined as given, so its trailing slash stays and the target starts with two.
  // The custom endpoint trims its slashes instead.
  EXPECT_EQ(req.target, "//api/chat");
  const auto body = util::parse_strict(req.body).value();
  EXPECT_EQ(body["options"]["num_ctx"], 7144);
  EXPECT_EQ(util::to_compact(body["options"]),
            R"({"temperature":0.0,"top_k":1,"top_p":1.0,"num_ctx":7144,"num_predict":4096})");
  EXPECT_EQ(body["think"], false);
  EXPECT_EQ(body["keep_alive"], "5m");
}

// Statuses 404, 405 and 501 mean the native chat route is not offered, so the compatible route is
// tried. 400 and 500 come from a route that exists, so they are reported as they are.
TEST_F(LlmClientTest, OllamaFallsBackOnceWhenItsNativeChatIsMissing) {
  for (unsigned status : {404u, 405u, 501u, 400u, 500u}) {
    unsigned fallback_status = 200;
    HttpStub stub([&](const StubRequest& req) {
      // The path decides which role the stub plays: the native route gives the status under test,
      // the other one the compatible reply.
      if (req.target == "/api/chat") return StubReply{status, R"({"error":"native down"})"};
      return StubReply{fallback_status,
                       R"({"choices":[{"message":{"content":"compat"},"finish_reason":"length"}]})"};
    });
    auto call = call_to(LLMProvider::Ollama);
    call.ollama_endpoint = stub.base_url();
    auto reply = generate(call);
    if (status == 400 || status == 500) {
      ASSERT_FALSE(reply.has_value());
      ASSERT_NE(reply.error().as_api(), nullptr);
      EXPECT_EQ(reply.error().as_api()->status, status);
      EXPECT_EQ(reply.error().display(), "LLM API request failed: native down");
      // A single request proves that the fallback was not tried after an ordinary error.
      EXPECT_EQ(stub.request_count(), 1u);
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << status << ": " << reply.error().display();
    EXPECT_EQ(reply->text, "compat");
    // The finish reason is read from the fallback reply, whose "length" marks the text as
    // truncated.
    EXPECT_TRUE(reply->truncated);
    ASSERT_EQ(stub.request_count(), 2u);
    const auto fallback = stub.requests()[1];
    EXPECT_EQ(fallback.target, "/v1/chat/completions");
    EXPECT_EQ(fallback.header("authorization"), "Bearer sk-test-key-0001");
    EXPECT_EQ(fallback.body, util::to_compact(ollama_compat_body("m", "sys", "usr")));

    // Now both routes fail. The second call adds one native and one fallback request, 4 in all, so
    // a 404 from the fallback does not start another round. The status reported is the fallback's,
    // which the 405 and 501 cases tell apart from the native one.
    fallback_status = 404;
    auto second = generate(call);
    ASSERT_NE(second.error().as_api(), nullptr);
    EXPECT_EQ(second.error().as_api()->status, 404);
    EXPECT_EQ(stub.request_count(), 4u);
  }
}

TEST_F(LlmClientTest, ErrorStatusesCarryTheExtractedMessageWithoutTheKey) {
  std::string body;
  HttpStub stub([&body](const StubRequest&) { return StubReply{401, body}; });
  route_providers_to(stub);
  auto call = call_to(LLMProvider::OpenAI);
  body = R"({"error":{"message":"bad"}})";
  EXPECT_EQ(generate(call).error().display(), "LLM API request failed: bad");
  // A body that is not JSON is used whole as the message.
  body = "Service Unavailable";
  EXPECT_EQ(generate(call).error().display(), "LLM API request failed: Service Unavailable");
  // This key has no shape that redaction would recognise, so the check passes only if the call
  // hands its own key to the message extraction.
  call.api_key = "ab12-cd34_ef56-gh78";
  body = R"({"error":"Incorrect API key provided: ab12-cd34_ef56-gh78"})";
  EXPECT_EQ(generate(call).error().display(), "LLM API request failed: Incorrect API key provided: [redacted]");
}

TEST_F(LlmClientTest, TransportFailuresGiveTheirOwnTexts) {
  // The block destroys the stub and leaves its address unused, so the connection is refused rather
  // than slow.
  std::string closed;
  {
    HttpStub gone([](const StubRequest&) { return StubReply{}; });
    closed = gone.base_url();
  }
  auto call = call_to(LLMProvider::CustomOpenAI);
  call.custom_endpoint = closed;
  EXPECT_EQ(generate(call).error().display(),
            "Could not connect to the LLM service. Please check the service is running.");

  // The reply is held back for 5 seconds, which serves the timeout check here and the cancellation
  // check further down.
  HttpStub slow([](const StubRequest&) { return StubReply{200, OPENAI_OK, "application/json", std::chrono::seconds(5)}; });
  call.custom_endpoint = slow.base_url();
  call.request_timeout = std::chrono::milliseconds(200);
  // The 300 seconds are fixed text; the limit that ended this call was 200 ms.
  EXPECT_EQ(generate(call).error().display(), "LLM request timed out after 300 seconds");

  // Puts the ordinary limit back, since one of 200 ms is close enough to the cancel at 150 ms to
  // end the call first on a slow machine.
  call.request_timeout = CHAT_REQUEST_TIMEOUT;
  shell::CancelToken token;
  call.cancellation_token = token;
  // The thread works on a copy of the token, and so does the call. Cancelling one copy reaches the
  // others because they share their state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    token.cancel();
  });
  auto cancelled = generate(call);
  canceller.join();
  EXPECT_TRUE(cancelled.error().is_cancelled());

  // Counted after the cancelled call, whose request may have reached the stub, so the check
  // compares with this number and not with a fixed one.
  const std::size_t sent = slow.request_count();
  EXPECT_TRUE(generate(call).error().is_cancelled());  // fired before the call: nothing is sent
  EXPECT_EQ(slow.request_count(), sent);
}

TEST_F(LlmClientTest, BuiltInModelGoesThroughTheHookAndFlagsLongReplies) {
  // These locals are captured by reference in an installed hook, so the hooks have to be replaced
  // before the test returns.
  std::optional<std::filesystem::path> seen_dir;
  std::size_t reply_length = 0;
  install_local_model_hooks({.generate_with_builtin = [&](const std::filesystem::path& dir, const std::string&,
                                                          const std::string&, const std::string&,
                                                          const std::optional<shell::CancelToken>&)
                                 -> shell::Task<util::Result<std::string>> {
    seen_dir = dir;
    // A length of 0 makes the hook fail, which lets one hook serve both the replies and the error
    // case.
    if (reply_length == 0) co_return util::fail("Generation cancelled by user");
    co_return std::string(reply_length, 'x');
  }});
  auto call = call_to(LLMProvider::BuiltInAI, "gemma");
  // The folder is checked before the hook runs; otherwise the hook's own error would appear here,
  // as reply_length is still 0.
  EXPECT_EQ(generate(call).error().display(), "app_data_dir is required for BuiltInAI provider");
  call.app_data_dir = "/tmp/app-data";
  // The hook returns plain text with no finish reason, so length is the sole sign of a cut-off
  // reply. 16380 characters pass and 16381 are flagged.
  reply_length = 16380;
  EXPECT_FALSE(generate(call).value().truncated);
  reply_length = 16381;
  auto longer = generate(call);
  EXPECT_TRUE(longer.value().truncated);
  // The flag does not shorten anything: the long text comes back whole.
  EXPECT_EQ(longer->text.size(), 16381u);
  EXPECT_EQ(seen_dir, std::filesystem::path("/tmp/app-data"));
  reply_length = 0;
  // The hook's error text is passed on unchanged, without the prefix used for failed API requests.
  EXPECT_EQ(generate(call).error().display(), "Generation cancelled by user");
  // Empty hooks stand for a program without a local model, and they also drop the lambda that
  // refers to this test's locals.
  install_local_model_hooks({});
  EXPECT_EQ(generate(call).error().display(), BUILTIN_UNAVAILABLE);
}

}  // namespace
}  // namespace corvane::summary
