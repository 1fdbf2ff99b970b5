/*
 * Checks how a model's context size and details are worked out, from the text rules up through one
 * HTTP call to the cache above it. The rule tests hand text straight to the parsers, while the
 * show test serves prepared replies from a loopback stub. Both cache tests read a clock that the
 * test moves by hand, so expiry is checked to the second without waiting. One of them swaps in its
 * own fetch function and the other lets the cache ask a stub, and both count the fetches to tell a
 * hit from a miss.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "llm/ollama_metadata.h"
#include "llm/tests/ollama_support.h"

namespace corvane::llm::ollama {
namespace {

using namespace std::chrono_literals;
using util::OrderedJson;
using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

TEST(OllamaMetadataRules, ModelInfoModelfileAndFamilyTable) {
  const auto info = OrderedJson::parse(
      R"({"llama.context_length":131072,"context_length":4096,"qwen2.context_length":"32768","qwen2.context_size":-5,
          "gemma.context_length":8192.5})");
  // The architecture's own key beats the plain one, so llama gives 131072 although
  // `context_length` says 4096. The plain key is the fallback when no prefixed key holds a usable
  // number, which is where both results of 4096 below come from.
  EXPECT_EQ(extract_context_from_model_info(info, "llama"), 131072u);
  EXPECT_EQ(extract_context_from_model_info(info, "qwen2"), 4096u);  // a text and a negative number are skipped
  EXPECT_EQ(extract_context_from_model_info(info, "gemma"), 4096u);  // a fraction too
  // An empty architecture still puts the dot in front of the key, and `context_size` is enough
  // without a `context_length`.
  EXPECT_EQ(extract_context_from_model_info(OrderedJson::parse(R"({".context_size":7})"), ""), 7u);
  // The key of another architecture is not borrowed: "x" has a number, but "y" was asked for and
  // there is no plain key.
  EXPECT_EQ(extract_context_from_model_info(OrderedJson::parse(R"({"x.context_length":7})"), "y"), std::nullopt);

  // The first setting wins, so the later 4096 is ignored.
  EXPECT_EQ(parse_num_ctx_from_modelfile("FROM llama3\nPARAMETER num_ctx 8192\nPARAMETER num_ctx 4096\n"), 8192u);
  // Line breaks and tabs separate the words as well as spaces do; the setting need not stand on
  // one line.
  EXPECT_EQ(parse_num_ctx_from_modelfile("PARAMETER\n\tnum_ctx\n  2048"), 2048u);
  EXPECT_EQ(parse_num_ctx_from_modelfile("parameter num_ctx 8192"), std::nullopt);
  // A number too large for 64 bits gives no value, not a wrapped or clipped one.
  EXPECT_EQ(parse_num_ctx_from_modelfile("PARAMETER num_ctx 99999999999999999999999"), std::nullopt);

  // Names match in any case, and the longer name decides: "dolphin-mistral" gives 16384 while
  // "mistral" alone gets the same 30000 as an empty text.
  const std::pair<std::string_view, std::uint64_t> families[] = {
      {"CodeLlama", 16384}, {"neural-chat", 4096}, {"dolphin-mistral", 16384}, {"phi3", 16384},
      {"TinyLlama", 2048},  {"mistral", 30000},    {"", 30000},
  };
  for (auto [text, size] : families) EXPECT_EQ(family_context_size(text), size) << text;

  // The family is the name up to the colon, and the size comes from the family table: "mymodel" is
  // not known there and gets 30000, "tinyllama" gets 2048.
  EXPECT_EQ(get_fallback_metadata("mymodel:7b"), (ModelMetadata{"mymodel:7b", "unknown", "mymodel", 30000}));
  EXPECT_EQ(get_fallback_metadata("tinyllama"), (ModelMetadata{"tinyllama", "unknown", "tinyllama", 2048}));
}

class OllamaShowTest : public testing::OllamaTest {};

TEST_F(OllamaShowTest, ShowAnswersAreReadByTheRulesInOrder) {
  struct Case {
    std::string model;
    unsigned status;
    std::string body;
    util::Result<ModelMetadata> expected;
  };
  // The sources are tried in turn: `model_info` (8192 beats the modelfile's 2048), the modelfile,
  // the family from `details`, then the model's name. A 404 still succeeds with the fallback
  // record, whereas a 200 whose body can't be read is an error.
  const Case cases[] = {
      {"llama3:8b", 200,
       R"({"modelfile":"PARAMETER num_ctx 2048","details":{"family":"llama","parameter_size":"8.0B"},
           "model_info":{"llama.context_length":8192,"context_length":1}})",
       ModelMetadata{"llama3:8b", "8.0B", "llama", 8192}},
      {"custom", 200, R"({"modelfile":"FROM x\nPARAMETER num_ctx 8192\n","details":{"family":"llama"},"model_info":{}})",
       ModelMetadata{"custom", "", "llama", 8192}},
      {"custom", 200, R"({"modelfile":"parameter num_ctx 8192","details":{"family":"phi3","parameter_size":"3B"}})",
       ModelMetadata{"custom", "3B", "phi3", 16384}},
      {"tinyllama:1b", 200, R"({"details":{}})", ModelMetadata{"tinyllama:1b", "", "", 2048}},
      {"plain", 200, R"({"modelfile":null,"extra":[1]})", ModelMetadata{"plain", "", "", 30000}},
      {"mymodel:7b", 404, R"({"error":"model 'mymodel:7b' not found"})",
       ModelMetadata{"mymodel:7b", "unknown", "mymodel", 30000}},
      {"m", 200, "<html>", util::fail(std::string("Failed to parse API response: expected value at line 1 column 1"))},
      {"m", 200, R"({"details":"llama"})",
       util::fail(std::string(R"(Failed to parse API response: invalid type: string "llama", expected struct ModelDetails)"))},
  };
  std::size_t i = 0;
  // The handler reads `i` when a request arrives, so `i` may only move on after the fetch has
  // returned.
  HttpStub stub([&](const StubRequest&) { return StubReply{cases[i].status, cases[i].body}; });
  for (; i < std::size(cases); ++i) {
    EXPECT_EQ(fetch_model_info(cases[i].model, stub.base_url()), cases[i].expected) << cases[i].body;
  }
  const auto request = stub.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/show");
  EXPECT_EQ(request.body, R"({"name":"llama3:8b","verbose":true})");

  // Without an endpoint the default server is asked. The fixture has pointed that at a closed
  // port, so an Ollama running on the machine can't change the result.
  EXPECT_EQ(fetch_model_info("m", std::nullopt).error(),
            "Cannot connect to " + closed_ + ". Ollama server may not be running.");
  // The reply is held back for 5 s, far beyond the 200 ms the call allows.
  HttpStub silent([](const StubRequest&) { return StubReply{200, "{}", "application/json", 5s}; });
  EXPECT_EQ(fetch_model_info("slow", silent.base_url(), 200ms).error(), "Request timed out while fetching metadata for slow");
}

TEST(ModelMetadataCache, EntriesLastUnderTheirTimeToLivePerModelAndEndpoint) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
  std::vector<std::string> asked;
  util::Result<ModelMetadata> answer = ModelMetadata{"m", "7B", "llama", 8192};
  // Clock and fetch are both handed in. `asked` gets one key per real fetch, so a call answered
  // from the cache leaves no trace in it.
  ModelMetadataCache cache(
      METADATA_TTL, [&] { return now; },
      [&](const std::string& model, const std::optional<std::string>& endpoint) {
        asked.push_back(ModelMetadataCache::cache_key(model, endpoint));
        return answer;
      });
  EXPECT_EQ(cache.get_or_fetch_blocking("m", std::nullopt).value().context_size, 8192u);
  now += 299s;
  EXPECT_TRUE(cache.get_or_fetch_blocking("m", std::nullopt));
  EXPECT_EQ(asked, std::vector<std::string>{"m::default"});
  // An explicit default address is another key.
  EXPECT_TRUE(cache.get_or_fetch_blocking("m", "http://localhost:11434"));
  EXPECT_EQ(asked.back(), "m::http://localhost:11434");
  now += 1s;  // 300 s old: stale
  answer = util::fail(std::string("Cannot connect"));
  EXPECT_EQ(cache.get_or_fetch_blocking("m", std::nullopt).error(), "Cannot connect");
  EXPECT_EQ(cache.get_or_fetch_blocking("m", std::nullopt).error(), "Cannot connect");  // errors are not kept
  answer = ModelMetadata{"m", "7B", "llama", 4096};
  EXPECT_EQ(cache.get_or_fetch_blocking("m", std::nullopt).value().context_size, 4096u);
  EXPECT_EQ(cache.get_or_fetch_blocking("m", std::nullopt).value().context_size, 4096u);
  // The five fetches are the first one, the explicit address, two failures and the new 4096
  // answer; the last call was a hit.
  EXPECT_EQ(asked.size(), 5u);
}

TEST_F(OllamaShowTest, FallbackAnswersAreCachedAndFetchedAgainWhenStale) {
  // The 404 becomes a fallback record, which counts as a success and is therefore stored, unlike
  // the errors in the test above.
  HttpStub stub([](const StubRequest&) { return StubReply{404, "not found", "text/plain"}; });
  std::chrono::steady_clock::time_point now{};
  ModelMetadataCache cache(METADATA_TTL, [&] { return now; });
  using Answer = util::Result<ModelMetadata>;
  const std::optional<std::string> endpoint = stub.base_url();
  const std::string model = "mymodel:7b";
  auto first = run<Answer>([&]() { return cache.get_or_fetch(runtime_, model, endpoint); });
  EXPECT_EQ(first, (ModelMetadata{"mymodel:7b", "unknown", "mymodel", 30000}));
  EXPECT_TRUE(run<Answer>([&]() { return cache.get_or_fetch(runtime_, model, endpoint); }));
  EXPECT_EQ(stub.request_count(), 1u);
  // An age equal to the time to live is already stale, for fallback records too, so a model
  // installed later is noticed.
  now += 300s;
  EXPECT_TRUE(run<Answer>([&]() { return cache.get_or_fetch(runtime_, model, endpoint); }));
  EXPECT_EQ(stub.request_count(), 2u);
}

}  // namespace
}  // namespace corvane::llm::ollama
