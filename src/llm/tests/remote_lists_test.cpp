/*
 * Runs the model listings of four hosted providers against one loopback stub and checks what they
 * send, accept, store and report. A test sets the next reply with `answer`, lists with a context
 * whose clock reads `now_`, and then looks at the list, the last request and the number of
 * requests. A number that doesn't change is the sign of a cache hit. The caches live outside the
 * fixture, which empties them before and after each test. The id filters and the poisoned lock are
 * tested without the fixture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "llm/anthropic.h"
#include "llm/groq.h"
#include "llm/model_list.h"
#include "llm/openai.h"
#include "llm/openrouter.h"
#include "net/provider_utils.h"
#include "summary/tests/summary_test_support.h"
#include "util/json.h"
#include "util/testing/http_stub.h"
#include "util/testing/log_capture.h"

namespace corvane::llm {
namespace {

using namespace std::chrono_literals;
using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

// The four providers pointed at one loopback stub, their caches empty, and a clock the test moves.
class RemoteListTest : public summary::testing::SummaryCallTest {
 protected:
  void SetUp() override {
    SummaryCallTest::SetUp();
    // Comes after the base set-up, and the caches are emptied last, so the first listing of a test
    // is bound to reach the stub.
    route_providers_to(stub_);
    clear_all();
  }
  void TearDown() override {
    clear_all();
    SummaryCallTest::TearDown();
  }
  static void clear_all() {
    openai::clear_cache();
    anthropic::clear_cache();
    groq::clear_cache();
    openrouter::clear_cache();
  }
  ListContext context() {
    // The clock is read at each call, so moving `now_` also affects contexts made earlier. The
    // lambda holds `this`, so a context must not outlive the test.
    return ListContext{.now = [this] { return now_; }};
  }
  void answer(unsigned status, std::string body, std::string type = "application/json") {
    // The stub's handler reads `reply_` while serving a request, so both sides take the lock.
    std::lock_guard lock(mutex_);
    reply_ = StubReply{status, std::move(body), std::move(type)};
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::mutex mutex_;
  StubReply reply_{200, R"({"data":[]})"};
  // Declared last on purpose of order: members are built from top to bottom and destroyed in
  // reverse, so the lock and the reply exist before the handler can run and until the stub is
  // gone.
  HttpStub stub_{[this](const StubRequest&) {
    std::lock_guard lock(mutex_);
    return reply_;
  }};
};

TEST(ChatFilters, OpenAiAndGroqIds) {
  // Case doesn't matter, as "O3-MINI" shows. An excluding word beats a good beginning: "gpt-4o"
  // passes, but not with "-tts", "-realtime" or "-instruct" in the name. "o1" alone is not taken
  // although "o4-mini" is.
  const std::pair<std::string_view, bool> openai_ids[] = {
      {"gpt-4o", true},           {"o1", false},           {"O3-MINI", true},
      {"gpt-4o-mini-tts", false}, {"gpt-4o-realtime-preview", false}, {"chatgpt-4o-latest", true},
      {"text-embedding-3", false}, {"gpt-3.5-turbo-instruct", false}, {"dall-e-3", false},
      {"o4-mini", true},          {"whisper-1", false},
  };
  for (auto [id, chat] : openai_ids) EXPECT_EQ(openai::is_chat_model(id), chat) << id;
  // The excluding words (guard, whisper, embed, tool-use) count anywhere in the id and in any
  // case.
  const std::pair<std::string_view, bool> groq_ids[] = {
      {"llama-3.3-70b-versatile", true}, {"llama-guard-3-8b", false}, {"whisper-large-v3", false},
      {"nomic-EMBED-text", false},       {"llama3-groq-70b-tool-use", false}, {"gemma2-9b-it", true},
  };
  for (auto [id, chat] : groq_ids) EXPECT_EQ(groq::is_chat_model(id), chat) << id;
}

TEST_F(RemoteListTest, EachProviderAsksItsRouteWithItsHeadersAndMapsItsRecords) {
  answer(200, R"({"data":[{"id":"o1","object":"model","owned_by":"x"},{"id":"O3-MINI","object":"model","owned_by":"x"},
                          {"id":"gpt-4o-mini-tts","object":"model","owned_by":"x"},{"id":"gpt-4o","object":"model","owned_by":"x","extra":1}]})");
  auto openai_models = openai::list_models("  k  ", context());
  ASSERT_TRUE(openai_models) << openai_models.error();
  // Two of four records remain, in the server's order and with their spelling kept. The unknown
  // field `extra` does no harm.
  EXPECT_EQ(*openai_models, (std::vector<openai::OpenAIModel>{{"O3-MINI"}, {"gpt-4o"}}));
  auto request = stub_.requests().back();
  EXPECT_EQ(request.target, "/v1/models");
  EXPECT_EQ(request.header("authorization"), "Bearer k");

  answer(200, R"({"data":[{"id":"claude-sonnet-4","display_name":"Claude Sonnet 4","created_at":"2025-05-22"},
                          {"id":"Claude-Haiku"},{"id":"other-model","display_name":"x"}]})");
  auto anthropic_models = anthropic::list_models("key-a", context());
  ASSERT_TRUE(anthropic_models) << anthropic_models.error();
  // Ids that begin with "claude" in any case are kept, so "other-model" drops out.
  ASSERT_EQ(anthropic_models->size(), 2u);
  EXPECT_EQ(util::to_compact(anthropic::to_json((*anthropic_models)[0])),
            R"({"id":"claude-sonnet-4","display_name":"Claude Sonnet 4"})");
  // A missing display name is written as null, so the page finds the key in each record.
  EXPECT_EQ(util::to_compact(anthropic::to_json((*anthropic_models)[1])), R"({"id":"Claude-Haiku","display_name":null})");
  request = stub_.requests().back();
  EXPECT_EQ(request.target, "/v1/models");
  EXPECT_EQ(request.header("x-api-key"), "key-a");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  // The key travels in `x-api-key` alone, not as a bearer token too.
  EXPECT_FALSE(request.header("authorization"));

  answer(200, R"({"data":[{"id":"llama-guard-3","object":"model"},{"id":"llama-3.1-8b","object":"model","owned_by":"Meta"},
                          {"id":"distil-whisper","object":"model"},{"id":"nomic-embed","object":"model"},
                          {"id":"x-tool-use","object":"model"},{"id":"gemma","object":"model","owned_by":null}]})");
  auto groq_models = groq::list_models("g", context());
  ASSERT_TRUE(groq_models) << groq_models.error();
  // Four of the six ids are filtered out. An owner of null is accepted here, while the OpenAI list
  // treats it as an unreadable answer.
  EXPECT_EQ(*groq_models, (std::vector<groq::GroqModel>{{"llama-3.1-8b", "Meta"}, {"gemma", std::nullopt}}));
  EXPECT_EQ(stub_.requests().back().target, "/openai/v1/models");

  // The provider's limit beats the model's own: 4096 over 8192 for "a/one". When `top_provider` or
  // its length is null the model's 8192 counts, and with neither the result is null. Prices stay
  // texts, and no record is filtered out.
  answer(200, R"({"data":[
      {"id":"a/one","context_length":8192,"top_provider":{"context_length":4096},"pricing":{"prompt":"0.1","completion":"0.2"}},
      {"id":"a/two","name":"Two","context_length":8192,"top_provider":null},
      {"id":"a/three","context_length":8192,"top_provider":{"context_length":null}},
      {"id":"a/four","pricing":{"prompt":"1"}}]})");
  auto router_models = openrouter::list_models(std::nullopt, context());
  ASSERT_TRUE(router_models) << router_models.error();
  util::OrderedJson listed = util::OrderedJson::array();
  for (const auto& m : *router_models) listed.push_back(openrouter::to_json(m));
  EXPECT_EQ(util::to_compact(listed),
            R"([{"id":"a/one","name":"Unknown","context_length":4096,"prompt_price":"0.1","completion_price":"0.2"},)"
            R"({"id":"a/two","name":"Two","context_length":8192,"prompt_price":null,"completion_price":null},)"
            R"({"id":"a/three","name":"Unknown","context_length":8192,"prompt_price":null,"completion_price":null},)"
            R"({"id":"a/four","name":"Unknown","context_length":null,"prompt_price":"1","completion_price":null}])");
  request = stub_.requests().back();
  EXPECT_EQ(request.target, "/api/v1/models");
  EXPECT_FALSE(request.header("authorization"));
}

TEST_F(RemoteListTest, KeysAreTrimmedAndRequiredExceptForOpenRouter) {
  // A missing key must be refused before anything is sent, which the unchanged count below proves.
  const std::size_t before = stub_.request_count();
  EXPECT_EQ(groq::list_models("   ", context()).error(), "No Groq API key provided");
  EXPECT_EQ(openai::list_models(std::nullopt, context()).error(), "No OpenAI API key provided");
  // The ideographic space U+3000 is trimmed too, so trimming covers Unicode spaces and not just
  // ASCII ones.
  EXPECT_EQ(anthropic::list_models("\u3000\t", context()).error(), "No Anthropic API key provided");
  EXPECT_EQ(stub_.request_count(), before);

  answer(200, R"({"data":[{"id":"m"}]})");
  ASSERT_TRUE(openrouter::list_models("  ", context()));
  EXPECT_FALSE(stub_.requests().back().header("authorization"));
  // A key of spaces shares the keyless entry; a real key misses it.
  ASSERT_TRUE(openrouter::list_models(std::nullopt, context()));
  // Two listings, one request: after trimming, the key of spaces is the same as no key.
  EXPECT_EQ(stub_.request_count(), before + 1);
  ASSERT_TRUE(openrouter::list_models(" r ", context()));
  // The last request carrying the key proves that the list stored without a key was not reused for
  // it.
  EXPECT_EQ(stub_.requests().back().header("authorization"), "Bearer r");
}

TEST_F(RemoteListTest, CacheLastsJustUnderSeventyTwoHoursPerKeyAndClearEmptiesIt) {
  answer(200, R"({"data":[{"id":"gpt-4o","object":"model","owned_by":"x"}]})");
  util::testing::LogCapture logs;
  ASSERT_TRUE(openai::list_models("k", context()));
  EXPECT_EQ(stub_.request_count(), 1u);
  // 72 hours are 259200 s. One second less is still a hit, and the second added below makes the
  // age equal to the limit, which counts as stale.
  now_ += 259199s;
  ASSERT_TRUE(openai::list_models(" k", context()));  // trimmed: the same key
  EXPECT_EQ(stub_.request_count(), 1u);
  EXPECT_EQ(logs.count_containing("Returning cached OpenAI models (1 models)"), 1u);
  now_ += 1s;
  ASSERT_TRUE(openai::list_models("k", context()));
  EXPECT_EQ(stub_.request_count(), 2u);

  // Another key replaces the entry, so the first key misses next time.
  ASSERT_TRUE(openai::list_models("other", context()));
  // Each provider's cache holds one entry, not one per key. Going from "k" to "other" and back to
  // "k" therefore costs a request each time, and only the repeated "k" after that is a hit.
  EXPECT_EQ(stub_.request_count(), 3u);
  ASSERT_TRUE(openai::list_models("k", context()));
  EXPECT_EQ(stub_.request_count(), 4u);
  ASSERT_TRUE(openai::list_models("k", context()));
  EXPECT_EQ(stub_.request_count(), 4u);

  openai::clear_cache();
  EXPECT_EQ(logs.count_containing("OpenAI models cache cleared"), 1u);
  ASSERT_TRUE(openai::list_models("k", context()));
  // Neither the key nor the clock has changed since the last hit, so the extra request comes from
  // the clearing alone.
  EXPECT_EQ(stub_.request_count(), 5u);
}

TEST_F(RemoteListTest, FailuresGiveTheProvidersTextsAndLeaveTheCache) {
  // A "-" in place of an expected text leaves that provider out of the case.
  struct Case {
    unsigned status;
    std::string body;
    std::string type;
    std::string openai;      // the OpenAI answer's error
    std::string openrouter;  // the same answer to OpenRouter
  };
  // A JSON error body gives its message, any other failure only the status. OpenAI records need
  // `owned_by` as text. OpenRouter's lengths must fit 32 bits, and 4294967296 is one more than the
  // largest such value. A list that is empty, or empty after filtering, is an error as well.
  const Case cases[] = {
      {401, R"({"error":{"message":"Invalid API key"}})", "application/json", "API error (401): Invalid API key",
       "API error (401): Invalid API key"},
      {503, "Service Unavailable", "text/plain", "API returned status 503", "API returned status 503"},
      {200, R"({"data":[{"id":"gpt-4o","object":"model"}]})", "application/json",
       "Failed to parse OpenAI response: missing field `owned_by`", "-"},
      {200, R"({"data":[{"id":"gpt-4o","object":"model","owned_by":null}]})", "application/json",
       "Failed to parse OpenAI response: invalid type: null, expected a string", "-"},
      {200, R"({"data":[{"id":"x","context_length":-1}]})", "application/json", "-",
       "Failed to parse JSON response: invalid value: integer `-1`, expected u32"},
      {200, R"({"data":[{"id":"x","context_length":1.5}]})", "application/json", "-",
       "Failed to parse JSON response: invalid type: floating point `1.5`, expected u32"},
      {200, R"({"data":[{"id":"x","top_provider":{"context_length":4294967296}}]})", "application/json", "-",
       "Failed to parse JSON response: invalid value: integer `4294967296`, expected u32"},
      {200, R"({"data":[]})", "application/json", "No chat models returned from OpenAI API",
       "No models returned from OpenRouter API"},
      {200, R"({"data":[{"id":"o1","object":"model","owned_by":"x"}]})", "application/json",
       "No chat models returned from OpenAI API", "-"},
      {200, "<html>", "text/html", "Failed to parse OpenAI response: expected value at line 1 column 1",
       "Failed to parse JSON response: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body, c.type);
    // A skipped pair may be a valid answer for that provider: a record with only an id and a type
    // is enough for OpenRouter. Asking would store a list, and the later cases would be answered
    // from the cache and not fail.
    if (c.openai != "-") {
      auto listed = openai::list_models("k", context());
      ASSERT_FALSE(listed) << c.body;
      EXPECT_EQ(listed.error(), c.openai) << c.body;
    }
    if (c.openrouter != "-") {
      auto listed = openrouter::list_models(std::nullopt, context());
      ASSERT_FALSE(listed) << c.body;
      EXPECT_EQ(listed.error(), c.openrouter) << c.body;
    }
  }

  // A stored list outlives a later failure, and an empty answer is asked again next time.
  answer(200, R"({"data":[{"id":"gpt-4o","object":"model","owned_by":"x"}]})");
  ASSERT_TRUE(openai::list_models("k", context()));
  // Past the 259200 s limit, so the stored list is stale and the empty answer is really fetched.
  now_ += 300000s;
  answer(200, R"({"data":[]})");
  EXPECT_EQ(openai::list_models("k", context()).error(), "No chat models returned from OpenAI API");
  const auto asked = stub_.request_count();
  EXPECT_FALSE(openai::list_models("k", context()));
  // The same key at the same moment asks again, so the failure itself was not stored.
  EXPECT_EQ(stub_.request_count(), asked + 1);
}

TEST_F(RemoteListTest, UnreachableProviderGivesTheFetchTexts) {
  // A port that nothing listens on: bind one, then close it.
  std::string closed;
  {
    HttpStub gone([](const StubRequest&) { return StubReply{}; });
    closed = gone.base_url();
  }
  // An address in the context takes precedence over the one the fixture routed to the stub.
  auto openai = openai::list_models("k", {.now = [this] { return now_; }, .base_url = closed});
  ASSERT_FALSE(openai);
  EXPECT_TRUE(openai.error().starts_with("Failed to fetch OpenAI models: ")) << openai.error();
  auto router = openrouter::list_models(std::nullopt, {.base_url = closed});
  ASSERT_FALSE(router);
  // Only the beginning is compared, because the rest of the text comes from the transport and the
  // system. The two providers word the same failure differently.
  EXPECT_TRUE(router.error().starts_with("Failed to make HTTP request: ")) << router.error();
}

TEST(ModelListCache, PoisonedLockFailsListingsAndClearsWithAWarning) {
  ModelListCache<openai::OpenAIModel> cache;
  ASSERT_TRUE(cache.store({{"gpt-4o"}}, std::chrono::steady_clock::time_point{}, 7));
  try {
    // The exception has to leave the block while the guard is held: releasing it during unwinding
    // is what marks the lock as poisoned.
    auto guard = cache.lock_for_testing().lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  ListSpec<openai::OpenAIModel> provider{.word = "OpenAI",
                                     .path = "/v1/models",
                                     .default_base_url = [] { return std::string("http://127.0.0.1:9"); },
                                     .headers = [](const auto&) { return std::vector<net::HttpHeader>{}; },
                                     .read = openai::read_models};
  // The list stored above isn't returned and the address isn't asked: the cache's lock comes
  // first, so its error is the result and not one about a connection.
  EXPECT_EQ(list_models(provider, cache, "k").error(), "poisoned lock: another task failed inside");
  util::testing::LogCapture logs;
  // Clearing returns nothing to check, so the log line is the only sign that it failed.
  clear_model_cache(cache, "OpenAI");
  EXPECT_EQ(logs.count_containing("Failed to clear OpenAI cache (lock poisoned): poisoned lock: another task failed inside"), 1u);
}

}  // namespace
}  // namespace corvane::llm
