/*
 * Pins the numbers of the token estimate, of the two cutters built on it and of the context window
 * rules. Expected values follow from costs in hundredths of a token, 35 for an ASCII character,
 * rounded up over the whole text. Most chunk tests use a budget of 512 and an overlap of 100,
 * which makes a full ASCII window 1462 characters and its repeated tail 285. A change to a cost or
 * a rounding step moves these figures together.
 */
#include "summary/token_estimate.h"

#include <gtest/gtest.h>

#include "summary/context_window.h"

namespace corvane::summary {
namespace {

// The sum is rounded up once per text, not per character: "abc" costs 3 x 35 = 105 and gives 2,
// ten digits cost 350 and give 4, and one Arabic letter costs 175 and gives 2.
TEST(EstimateTokens, WeighsCharactersByScript) {
  struct Case {
    std::string text;
    std::uint64_t tokens;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {"abc", 2},
      {"0123456789", 4},
      {"\xC3\xA9", 1},                                 // é
      {"\xE0\xA4\x95", 3},                             // Devanagari KA
      {"\xE0\xB8\x81", 3},                             // Thai KO KAI
      {"\xD8\xA8", 2},                                 // Arabic BEH
      {"\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89", 3},     // three CJK ideographs
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
}

TEST(ChunkText, CutsHardWithOverlapWhenTheWindowHasNoBlank) {
  // The budget is 51200 hundredths: 1462 characters cost 51170 and one more would pass it. The
  // overlap of 10000 holds 285 characters, so the second chunk starts at 1462 - 285 = 1177 and the
  // third at 2639 - 285 = 2354.
  const std::string text(3000, 'a');
  const auto chunks = chunk_text(text, 512, 100);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], text.substr(0, 1462));
  EXPECT_EQ(chunks[1], text.substr(1177, 1462));
  EXPECT_EQ(chunks[2], text.substr(2354));
}

TEST(ChunkText, SingleChunkAtTheBudgetAndEmptyForNothing) {
  EXPECT_TRUE(chunk_text("", 512, 100).empty());
  EXPECT_TRUE(chunk_text("abc", 0, 100).empty());
  const std::string exact(1462, 'a');  // 1462 x 35 = 51170 hundredths: ceiling 512
  EXPECT_EQ(chunk_text(exact, 512, 100), std::vector<std::string>{exact});
  // 1465 characters cost 51275, which rounds up to 513 tokens, one over the budget.
  EXPECT_GE(chunk_text(exact + "aaa", 512, 100).size(), 2u);
}

TEST(ChunkText, PrefersAFullStopThenABlankAndNeverALineFeed) {
  // The full stop's cut keeps 1012 characters, 35420 hundredths, which is more than half of the
  // 51170 in the window, so it is taken. The blank after the stop stays with the first chunk.
  const std::string first = std::string(1000, 'a') + " ends here. ";
  const std::string text = first + std::string(3000, 'b') + " tail";
  EXPECT_EQ(chunk_text(text, 512, 100)[0], first);

  const std::string blank = std::string(1000, 'c') + " " + std::string(1000, 'd');
  EXPECT_EQ(chunk_text(blank, 512, 100)[0], std::string(1000, 'c') + " ");

  std::string lines;
  // The text holds line feeds but no U+0020, so the cut falls at 1462 characters, in the middle of
  // a line.
  for (int i = 0; i < 300; ++i) lines += "abcdefghi\n";
  EXPECT_EQ(chunk_text(lines, 512, 100)[0].size(), 1462u);
}

// A full stop or blank early in the window is passed over: cutting there would find the same cut again one
// character later for as long as it lies within the overlap (hundreds of ever shorter chunks).
TEST(ChunkText, ACutEarlyInTheWindowIsPassedOverForTheHardCut) {
  std::string cjk;
  for (int i = 0; i < 99; ++i) cjk += "\xE4\xB8\x80";
  cjk += " ";
  for (int i = 0; i < 30'000; ++i) cjk += "\xE4\xB8\x80";
  // The first 281 characters cost 9835, just inside the overlap of 10000. With hard cuts a window
  // holds 8571 characters and moves on by 8286, which gives eight chunks, exactly the limit set
  // below.
  const std::string ascii = std::string(280, 'a') + " " + std::string(60'000, 'b');
  const std::string sentence = "Short start. " + std::string(3000, 'b');
  struct Case {
    const char* what;
    const std::string& text;
    std::uint64_t max_tokens;
    std::size_t at_most;
  };
  for (const auto& c : {Case{"30,100 CJK, a blank 99 in", cjk, 7892, 5}, Case{"280 a, a blank, 60,000 b", ascii, 3000, 8},
                        Case{"an early full stop", sentence, 512, 3}}) {
    SCOPED_TRACE(c.what);
    const auto chunks = chunk_text(c.text, c.max_tokens, 100);
    EXPECT_LE(chunks.size(), c.at_most);
    // The last chunk is left out because it holds whatever remains and may be short.
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
      EXPECT_GE(estimate_tokens(chunks[i]) * 2, c.max_tokens) << "chunk " << i;
      EXPECT_LE(estimate_tokens(chunks[i]), c.max_tokens) << "chunk " << i;
    }
  }
}

TEST(ChunkText, MultiByteCharactersAreNeverSplitAndTinyBudgetsAdvance) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "\xE4\xB8\x80";
  // Each character takes three bytes, so a chunk size that is not a multiple of three would mean a
  // split character.
  for (const auto& chunk : chunk_text(text, 512, 100)) EXPECT_EQ(chunk.size() % 3, 0u);
  // One character costs 225 against a budget of 100, so each window is forced to take one.
  const auto tiny = chunk_text("\xE0\xA4\x95\xE0\xA4\x95", 1, 0);  // each character is dearer than the budget
  EXPECT_EQ(tiny.size(), 2u);
}

TEST(PackIntoBatches, JoinsWithinTheBudgetAndKeepsLargeItemsWhole) {
  const std::vector<std::string> items{"a", "b", "c"};
  EXPECT_EQ(pack_into_batches(items, 1000, "\n---\n"), std::vector<std::string>{"a\n---\nb\n---\nc"});
  EXPECT_EQ(pack_into_batches(items, 1, "\n---\n"), items);
  EXPECT_TRUE(pack_into_batches({}, 1000, "\n---\n").empty());
  // A leading empty item leaves the running batch empty and so adds no separator, while a trailing
  // one is still joined with a separator.
  EXPECT_EQ(pack_into_batches({"", "a", ""}, 1000, "\n---\n"), std::vector<std::string>{"a\n---\n"});
}

// Order matters where names overlap: "gpt-4.1-mini" must not fall to the rule that gives "gpt-4"
// 8192. Names match in any case and behind a vendor prefix, but "oo1" is not taken for "o1". For
// Ollama even "gpt-4.1" gets 32768.
TEST(ContextWindow, FirstMatchingRuleWins) {
  struct Case {
    LLMProvider provider;
    std::string model;
    std::uint32_t tokens;
  } cases[] = {
      {LLMProvider::OpenAI, "GPT-4O", 128000},
      {LLMProvider::OpenAI, "gpt-4.1-mini", 1000000},
      {LLMProvider::OpenAI, "gpt-4", 8192},
      {LLMProvider::OpenAI, "o3-mini", 200000},
      {LLMProvider::OpenAI, "oo1", 32768},
      {LLMProvider::OpenAI, "gpt-3.5-turbo-16k", 16384},
      {LLMProvider::OpenAI, "gpt-3.5-turbo-0613", 4096},
      {LLMProvider::OpenRouter, "openai/o1", 200000},
      {LLMProvider::OpenRouter, "anthropic/claude-3-haiku", 200000},
      {LLMProvider::CustomOpenAI, "gemini-pro", 1000000},
      {LLMProvider::CustomOpenAI, "whatever", 32768},
      {LLMProvider::Groq, "llama3-8b-8192", 8192},
      {LLMProvider::Groq, "llama-3.3-70b", 128000},
      {LLMProvider::Groq, "mixtral-8x7b", 32768},
      {LLMProvider::Groq, "gemma", 32768},
      {LLMProvider::Claude, "anything", 200000},
      {LLMProvider::Ollama, "gpt-4.1", 32768},
  };
  for (const auto& c : cases) EXPECT_EQ(model_context_window(c.provider, c.model), c.tokens) << c.model;
}

TEST(ContextWindow, ClaudeOutputLimitsAndOllamaContext) {
  EXPECT_EQ(claude_max_output_tokens("claude-3-5-sonnet"), 8192u);
  EXPECT_EQ(claude_max_output_tokens("Claude-3.7-sonnet"), 8192u);
  EXPECT_EQ(claude_max_output_tokens("claude-3-opus"), 4096u);
  EXPECT_EQ(claude_max_output_tokens("claude-sonnet-4"), 16384u);

  const std::string thousand(2857, 'a');  // 99995: 1000 tokens
  ASSERT_EQ(estimate_tokens(thousand), 1000u);
  EXPECT_EQ(estimate_num_ctx(thousand, 16384), 7144u);
  EXPECT_EQ(estimate_num_ctx(thousand, 2000), 4096u);
  EXPECT_EQ(estimate_num_ctx(thousand, 131072), 7144u);
  // 57143 characters cost 2000005, or 20001 tokens, yet the result stops at 16384 although the
  // model's limit is higher. At the other end 4096 is the floor, even for a limit of 2000 or 0.
  EXPECT_EQ(estimate_num_ctx(std::string(57143, 'a'), 131072), 16384u);
  EXPECT_EQ(estimate_num_ctx("", 0), 4096u);
}

}  // namespace
}  // namespace corvane::summary
