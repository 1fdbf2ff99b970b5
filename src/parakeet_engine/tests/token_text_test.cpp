/*
 * Checks the path from token strings and encoder frames to cleaned text, token times and word
 * timings. Some tests go end to end through make_timestamped_result, the others call the functions
 * it is built from. Timings are compared exactly, so expected word times are written as products
 * of the widened frame constant or with all their digits. Three tests also capture log output,
 * because a realignment is meant to be logged and a plain result is not.
 */
#include "parakeet_engine/token_text.h"

#include <gtest/gtest.h>

#include "util/testing/log_capture.h"

namespace corvane::parakeet_engine {
namespace {

WordTiming timing(std::string word, double start, double end) {
  return {.word = std::move(word), .start_sec = start, .end_sec = end};
}

TEST(TokenText, TokensBecomeTextTokenTimesAndWordTimings) {
  util::testing::LogCapture logs;
  const std::vector<std::uint64_t> frames{2, 3, 7, 9};
  const auto result = make_timestamped_result({" Hel", "lo", " world", "."}, frames);
  EXPECT_EQ(result.text, "Hello world.");
  EXPECT_EQ(result.tokens, (std::vector<std::string>{" Hel", "lo", " world", "."}));
  EXPECT_EQ(result.timestamps, (std::vector<float>{2 * 0.08f, 3 * 0.08f, 7 * 0.08f, 9 * 0.08f}));
  ASSERT_EQ(result.words.size(), 2u);
  // "Hello" covers frames 2 and 3, so it runs from 2 to 4 times the widened constant; "world."
  // covers 7 to 9 and ends at 10 times it. The unused frames 4 to 6 belong to neither word.
  EXPECT_EQ(result.words[0], timing("Hello", 0.1599999964237213, 0.3199999928474426));
  EXPECT_EQ(result.words[1], timing("world.", 0.5599999874830246, 0.7999999821186066));
  EXPECT_EQ(logs.count_containing("reconcile"), 0u);
}

TEST(TokenText, BareWordStartMarkSplitsTheTextButNotTheWord) {
  util::testing::LogCapture logs;
  const std::vector<std::uint64_t> frames{1, 2, 4};
  // The blank token at frame 2 stays in the joined text but is skipped when words are built, so
  // "cd" extends "ab" and the counts differ.
  const auto result = make_timestamped_result({" ab", " ", "cd"}, frames);
  EXPECT_EQ(result.text, "ab cd");
  // One timing ("abcd", frames 1 to 4) against two text words: both take its times.
  const double start = 1 * 0.07999999821186066, end = 5 * 0.07999999821186066;
  EXPECT_EQ(result.words, (std::vector<WordTiming>{timing("ab", start, end), timing("cd", start, end)}));
  EXPECT_EQ(logs.count_containing("parakeet word/text reconcile: 1 word timings vs 2 text tokens; realigning to text"),
            1u);
}

TEST(TokenText, NoTokensGiveAnEmptyResultWithoutWarning) {
  util::testing::LogCapture logs;
  const auto result = make_timestamped_result({}, {});
  // Zero timings against zero text words are equal counts, so the realignment returns before its
  // warning.
  EXPECT_EQ(result, TimestampedResult{});
  EXPECT_EQ(logs.lines().size(), 0u);
}

TEST(TokenText, SpaceCleanUp) {
  const struct {
    const char* raw;
    const char* clean;
  } cases[] = {
      {" Hello", "Hello"},                          // leading
      {"Hello .", "Hello."},                        // before punctuation
      {"a , b ?", "a, b?"},                         // before punctuation, twice
      {"a  b", "a b"},                              // doubled
      {"a \t b", "a b"},                            // mixed run
      {"end ", "end"},                              // trailing
      {" über  café", "über café"},                 // non-ASCII words are word characters
      {"a\u3000b", "a b"},                          // Unicode white space becomes one ASCII space
      {"x \u2014 y", "x\u2014 y"},                  // a dash is no word character
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_decoded_text(c.raw), c.clean) << "raw: '" << c.raw << "'";
}

TEST(TokenText, ReconcileRealignsTimingsToTextWords) {
  const std::vector<WordTiming> three{timing("a", 0.0, 1.0), timing("b", 1.0, 2.0), timing("c", 2.0, 3.0)};
  const std::vector<WordTiming> two{timing("p", 0.5, 1.5), timing("q", 2.5, 3.5)};
  // With 3 timings for 2 words, "x" takes index 0 and "y" takes indexes 1 and 2, hence 1.0 to 3.0.
  // With 2 timings for 5 words, the start indexes are 0, 0, 0, 1, 1, so timings repeat.
  const struct {
    const char* name;
    std::vector<WordTiming> words;
    const char* text;
    std::vector<WordTiming> expected;
  } cases[] = {
      {"3 timings to 2 words", three, "x y", {timing("x", 0.0, 1.0), timing("y", 1.0, 3.0)}},
      {"2 timings to 5 words",
       two,
       "v w x y z",
       {timing("v", 0.5, 1.5), timing("w", 0.5, 1.5), timing("x", 0.5, 1.5), timing("y", 2.5, 3.5),
        timing("z", 2.5, 3.5)}},
      {"no timings", {}, " one\ttwo ", {timing("one", 0.0, 0.0), timing("two", 0.0, 0.0)}},
      {"empty text", three, "  ", {}},
      {"equal counts keep their own words", two, "other words", two},
      {"an end before the start is raised to it",
       {timing("a", 2.0, 1.0), timing("b", 3.0, 4.0)},
       "a b c",
       {timing("a", 2.0, 2.0), timing("b", 2.0, 2.0), timing("c", 3.0, 4.0)}},
  };
  for (const auto& c : cases) EXPECT_EQ(reconcile_words_to_text(c.words, c.text), c.expected) << c.name;
}

TEST(TokenText, WordsSkipEmptyAndBlankTokens) {
  const std::vector<std::uint64_t> frames{0, 1, 2, 3, 4};
  // "x" opens a word without leading white space. The blank token at frame 2 neither ends nor
  // lengthens it, so it stops at 2 frames; "  y" loses both spaces, and "z" carries that word to
  // the end of frame 4.
  const auto words = words_from_tokens(std::vector<std::string>{"", "x", " ", "  y", "z"}, frames);
  EXPECT_EQ(words, (std::vector<WordTiming>{timing("x", 1 * 0.07999999821186066, 2 * 0.07999999821186066),
                                            timing("yz", 3 * 0.07999999821186066, 5 * 0.07999999821186066)}));
}

}  // namespace
}  // namespace corvane::parakeet_engine
