// The generate line the application writes and the replies it accepts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/client.h"

namespace corvane::llm {
namespace {

// Compares the whole line, so the order of the keys and the way numbers are written are fixed too.
// A new field or another order must be changed here as well.
TEST(GenerateRequest, TheLineOfQwen2bByteForByte) {
  auto model = *get_model_by_name("qwen3.5:2b");
  auto line = build_generate_request("P\n\"x\"", model, normalize_sampling(model.sampling), "/m/Qwen3.5-2B-Q4_K_M.gguf");
  // The `\n` and `\"` in these raw strings are the JSON escapes as sent. They keep a prompt with
  // line breaks on one line, which a protocol of one message per line depends on.
  EXPECT_EQ(line,
            R"({"type":"generate","prompt":"P\n\"x\"","max_tokens":4096,"context_size":32768,)"
            R"("model_path":"/m/Qwen3.5-2B-Q4_K_M.gguf","temperature":0.2,"top_k":20,"top_p":0.8,)"
            R"("presence_penalty":0.3,"repeat_penalty":1.05,"penalty_last_n":256,"stop_tokens":["<|im_end|>"]})");
  // Floats keep ".0"; a path with invalid bytes still gives a UTF-8 line.
  auto greedy = *get_model_by_name("qwen3.5:4b");
  // The byte 0xff can't occur in UTF-8. U+FFFD takes its place, written as the three bytes ef bf
  // bd, and the rest of the path stays.
  auto other = build_generate_request("p", greedy, greedy.sampling, std::string("/m/\xff.gguf"));
  EXPECT_NE(other.find(R"("temperature":0.0,"top_k":1,"top_p":1.0,"presence_penalty":0.0,"repeat_penalty":1.0,)"),
            std::string::npos)
      << other;
  EXPECT_NE(other.find("\"model_path\":\"/m/\xef\xbf\xbd.gguf\""), std::string::npos) << other;
}

TEST(GenerateRequest, SamplingValuesOutOfRangeAreSentNeutral) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The values go in by position: temperature, top_k, top_p, presence, repeat, last_n, stop
  // tokens. Each bad number is replaced on its own by the value that switches its effect off, so
  // top_p 1.5 becomes 1.0 and a repeat penalty of 0 becomes 1.0. Stop tokens pass through
  // unchanged.
  SamplingParams bad{nan, 0, 1.5f, -1.0f, 0.0f, -3, {"x"}};
  auto n = normalize_sampling(bad);
  EXPECT_EQ(n.temperature, 0.0f);
  EXPECT_EQ(n.top_k, 1);
  EXPECT_EQ(n.top_p, 1.0f);
  EXPECT_EQ(n.presence_penalty, 0.0f);
  EXPECT_EQ(n.repeat_penalty, 1.0f);
  EXPECT_EQ(n.penalty_last_n, 0);
  EXPECT_EQ(n.stop_tokens, std::vector<std::string>{"x"});
  // Infinities are treated like NaN, and 0 is outside the range of top_p, although it is a valid
  // temperature.
  SamplingParams edge{-inf, -5, 0.0f, inf, -2.0f, 0, {}};
  auto e = normalize_sampling(edge);
  EXPECT_EQ(e.temperature, 0.0f);
  EXPECT_EQ(e.top_p, 1.0f);
  EXPECT_EQ(e.presence_penalty, 0.0f);
  EXPECT_EQ(e.repeat_penalty, 1.0f);
  // Values within range stay exactly as they are, including top_p at its upper end of 1.0.
  SamplingParams kept{0.7f, 40, 1.0f, 0.0f, 1.1f, 64, {}};
  auto k = normalize_sampling(kept);
  EXPECT_EQ(k.temperature, 0.7f);
  EXPECT_EQ(k.top_k, 40);
  EXPECT_EQ(k.top_p, 1.0f);
  EXPECT_EQ(k.repeat_penalty, 1.1f);
  EXPECT_EQ(k.penalty_last_n, 64);
}

TEST(GenerateReply, TextErrorsAndUnreadableLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* expected;  // the text, or the error
  };
  // An `error` of null counts as none, and an empty text is a valid reply. An error text wins over
  // a text beside it. An unknown type, a missing or null text, a doubled key or an error that
  // isn't text makes the line unreadable, and the line is then quoted in the message.
  const Case cases[] = {
      {R"({"type":"response","text":"Summary","error":null})", true, "Summary"},
      {R"({"type":"response","text":"Summary"})", true, "Summary"},
      {R"({"type":"response","text":"","tokens":12})", true, ""},
      {R"({"type":"response","text":"Summary","error":"out of memory"})", false, "Generation failed: out of memory"},
      {R"({"type":"error","message":"bad prompt"})", false, "Sidecar error: bad prompt"},
      {R"({"type":"pong"})", false, "Failed to parse response: {\"type\":\"pong\"}"},
      {R"({"type":"response"})", false, "Failed to parse response: {\"type\":\"response\"}"},
      {R"({"type":"response","text":null})", false, "Failed to parse response: {\"type\":\"response\",\"text\":null}"},
      {R"({"type":"response","text":"a","text":"b"})", false,
       "Failed to parse response: {\"type\":\"response\",\"text\":\"a\",\"text\":\"b\"}"},
      {R"({"type":"response","text":"a","error":5})", false,
       "Failed to parse response: {\"type\":\"response\",\"text\":\"a\",\"error\":5}"},
      {R"({"type":"error"})", false, "Failed to parse response: {\"type\":\"error\"}"},
      {R"({"text":"a"})", false, "Failed to parse response: {\"text\":\"a\"}"},
      {"pong", false, "Failed to parse response: pong"},
      {"[1]", false, "Failed to parse response: [1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto reply = read_generate_reply(c.line);
    // Has to stop here on a mismatch, because the next line reads the text or the error according
    // to `c.ok`.
    ASSERT_EQ(reply.has_value(), c.ok) << (reply ? *reply : reply.error());
    EXPECT_EQ(c.ok ? *reply : reply.error(), c.expected);
  }
  // A load error names the model file: its folders never reach the stored error or the page.
  for (const char* line : {R"({"type":"error","message":"failed to load model '/home/alice/models/m.gguf'"})",
                           R"({"type":"response","text":"","error":"cannot open /home/alice/models/m.gguf"})",
                           R"({"type":"what","path":"/home/alice/models/m.gguf"})"}) {
    SCOPED_TRACE(line);
    auto reply = read_generate_reply(line);
    ASSERT_FALSE(reply);
    // The three lines take the three ways to fail: the helper's own error, a failed generation and
    // an unreadable line. The folders go in each of them, while the file name stays so that the
    // message still tells which model it was.
    EXPECT_EQ(reply.error().find("alice"), std::string::npos) << reply.error();
    EXPECT_NE(reply.error().find("m.gguf"), std::string::npos) << reply.error();
  }
}

}  // namespace
}  // namespace corvane::llm
