/*
 * Feeds texts to the pipeline and compares each verdict as one string, so acceptance, cleaned text
 * and rejection reason are checked together. The table of rules takes a new pipeline for each row,
 * while the repeat test keeps one, because the pipeline remembers what it accepted.
 */
#include "speech/post_processing.h"

#include <gtest/gtest.h>

namespace corvane::speech {
namespace {

// "+" + the accepted text, or the reason of the rejection.
std::string outcome(PostProcessingPipeline& p, std::string_view text, std::optional<float> confidence = {}) {
  auto result = p.process(text, confidence);
  if (auto* a = std::get_if<Accepted>(&result)) return "+" + a->text;
  return std::get<Rejected>(result).reason;
}

TEST(PostProcessing, RulesApplyInOrder) {
  struct Case {
    const char* text;
    std::optional<float> confidence;
    const char* expected;
  };
  // Rows that break two rules fix their order: blank text at 0.01 is still "empty text", and "you"
  // at 0.1 is low confidence before it is a hallucination. Without a confidence the threshold is
  // skipped.
  const Case cases[] = {
      {"   ", 0.99f, "empty text"},
      {"   ", 0.01f, "empty text"},
      {"  Fine words  ", 0.3f, "+Fine words"},
      {"Other words", 0.29f, "low confidence: 0.29 < 0.30"},
      {"Some words", 0.12f, "low confidence: 0.12 < 0.30"},
      {"you", 0.1f, "low confidence: 0.10 < 0.30"},
      {"you", std::nullopt, "hallucination pattern"},
      {"  Thank you!  ", std::nullopt, "hallucination pattern"},
      {"THANK YOU.", 0.9f, "hallucination pattern"},
      {"Thank you very much.", std::nullopt, "+Thank you very much."},
      {"Thank you .", std::nullopt, "+Thank you ."},
      {"ご視聴ありがとうございました。", std::nullopt, "hallucination pattern"},
      {"감사합니다！", std::nullopt, "hallucination pattern"},
      {".", std::nullopt, "hallucination pattern"},
      {"?!", std::nullopt, "hallucination pattern"},
      {"...", std::nullopt, "hallucination pattern"},
      {"♪", std::nullopt, "hallucination pattern"},
  };
  for (const auto& c : cases) {
    PostProcessingPipeline p;
    EXPECT_EQ(outcome(p, c.text, c.confidence), c.expected) << c.text;
  }
  EXPECT_EQ(normalize_for_hallucination_match("  Bye Bye!?。 "), "bye bye");
  // The last sigma becomes the word-final form, so lowering each letter without its context would
  // fail here.
  EXPECT_EQ(normalize_for_hallucination_match("ΣΑΣ."), "σας");
}

TEST(PostProcessing, RepeatsOfTheLastFiveAreDropped) {
  PostProcessingPipeline p;
  EXPECT_EQ(outcome(p, "Okay."), "+Okay.");
  EXPECT_EQ(outcome(p, " okay. "), "duplicate of recent emission");
  // Repeats are matched without regard to case or outer spaces, but punctuation counts, so "Okay"
  // differs from "Okay.".
  EXPECT_EQ(outcome(p, "Okay"), "+Okay");
  EXPECT_EQ(outcome(p, "Thank you"), "hallucination pattern") << "rejections never enter the memory";
  for (const char* other : {"one", "two", "three", "four"}) EXPECT_EQ(outcome(p, other), std::string("+") + other);
  // Six texts were accepted by now and the oldest, "Okay.", has dropped out.
  EXPECT_EQ(p.recent_texts.size(), 5u);
  EXPECT_EQ(outcome(p, "Okay."), "+Okay.") << "five others came after it";

  PostProcessingPipeline off;
  off.filter_duplicates = false;
  off.filter_hallucinations = false;
  EXPECT_EQ(outcome(off, "you"), "+you");
  EXPECT_EQ(outcome(off, "you"), "+you");
  EXPECT_EQ(off.recent_texts.size(), 2u) << "accepted texts are remembered with the rule off";
}

}  // namespace
}  // namespace corvane::speech
