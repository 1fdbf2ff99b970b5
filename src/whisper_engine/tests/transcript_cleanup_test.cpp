/*
 * Fixed inputs and exact outputs pin down the transcript clean-up, the byte limits on prompt text
 * and the language and prompt chosen for a call. The functions under test get all they need as
 * arguments here, so the tests share no state and can run in any order. Limits are counted in
 * bytes but cuts must fall between UTF-8 characters, which is why some inputs mix one-byte and
 * two-byte letters.
 */
#include "whisper_engine/transcript_cleanup.h"

#include <gtest/gtest.h>

namespace corvane::whisper_engine {
namespace {

TEST(TranscriptCleanup, RepetitionAndHallucinationTable) {
  // Written without spaces, the doubled sentence further down is a single word, so its repeat has
  // to be found by characters.
  std::string chinese = "今天我们讨论一下项目的进度安排吧";  // 16 characters
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"um um um okay", ""},
      {"Thanks for watching!", ""},
      {"hello hello hello world", "hello world"},
      {"a b c a b c d", "a b c d"},
      {"yes yes no no yes no yes no", "yes no yes no"},
      {"ok ok ok ok ok fine fine fine fine", "ok fine"},
      {std::string(11, 'a'), ""},
      {std::string(10, 'a'), std::string(10, 'a')},
      {chinese + chinese, chinese},
      {"  " + chinese + chinese + " ", chinese},
      {"短い文", "短い文"},
      {"Hello  there", "Hello  there"},  // two words: the character pass leaves it as it was
      {"we will go to the the store", "we will go to the store"},
      {"go go go stop stop stop go go go stop stop stop go", "go stop go"},
  };
  // The input is printed on a failure, since the loop reports the same source line for all rows.
  for (const auto& [input, expected] : cases) EXPECT_EQ(clean_repetitive_text(input), expected) << input;
}

TEST(TranscriptCleanup, RepetitionRatioIsCaseInsensitive) {
  // Two distinct words among four, ignoring case, give 0.5; an empty list gives 0 and no division
  // by zero.
  EXPECT_DOUBLE_EQ(calculate_repetition_ratio({"Yes", "yes", "no", "NO"}), 0.5);
  EXPECT_DOUBLE_EQ(calculate_repetition_ratio({}), 0.0);
  EXPECT_EQ(clean_repetitive_text("x y x y z x y x y z"), "x y z x y z");  // ratio 0.5 after the passes
  // Three of the seven words are repeats, about 0.43, and none stand next to each other, so the
  // text comes back unchanged.
  EXPECT_EQ(clean_repetitive_text("one two one three one four one"), "one two one three one four one");
}

TEST(TranscriptCleanup, PromptTailsNeverSplitACharacter) {
  const std::string ascii(801, 'x');
  // For ASCII the limit is met exactly; a cut that moves back to a character's start returns more
  // than was asked for.
  EXPECT_EQ(utf8_tail(ascii, 800).size(), 800u);
  // Byte 1 is the second byte of "é": the cut moves back to byte 0 and keeps everything.
  const std::string split = "é" + std::string(799, 'x');
  // Confirms the premise: "é" takes two bytes, so 2 + 799 puts the cut for 800 at byte 1.
  ASSERT_EQ(split.size(), 801u);
  EXPECT_EQ(utf8_tail(split, 800), split);

  EXPECT_EQ(build_initial_prompt(std::nullopt, ENGLISH_DEFAULT_PROMPT), ENGLISH_DEFAULT_PROMPT);
  EXPECT_EQ(build_initial_prompt(std::string("earlier words"), ENGLISH_DEFAULT_PROMPT),
            "Meeting discussion with team members. earlier words");
  // With an empty default prompt no leading space is added.
  EXPECT_EQ(build_initial_prompt(std::string("earlier words"), ""), "earlier words");
  EXPECT_EQ(build_initial_prompt(ascii, ""), std::string(800, 'x'));
}

TEST(TranscriptCleanup, AcceptedTextStaysBounded) {
  // Empty text leaves an absent context absent and does not turn it into an empty string.
  EXPECT_EQ(append_prompt_context(std::nullopt, ""), std::nullopt);
  EXPECT_EQ(append_prompt_context(std::nullopt, "first"), "first");
  EXPECT_EQ(append_prompt_context(std::string("first"), "second"), "first second");
  // 1990 bytes plus a space and 19 more pass 2000: the last 1600 bytes stay.
  const std::string before(1990, 'a');
  const auto after = append_prompt_context(before, std::string(19, 'b'));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 1600u);
  // The 1600 bytes are 1580 a's, the space and the 19 b's: trimming drops the oldest text.
  EXPECT_TRUE(after->ends_with(" " + std::string(19, 'b')));
  // A cut inside a character moves back to its start.
  std::string wide;
  while (wide.size() < 1995) wide += "é";
  const auto cut = append_prompt_context(wide, "zzzzzzzzz");
  ASSERT_TRUE(cut);
  EXPECT_GE(cut->size(), 1600u);
  EXPECT_TRUE(cut->starts_with("é"));
}

TEST(TranscriptCleanup, LanguageAndPromptOfACall) {
  struct Case {
    std::optional<std::string> argument;
    std::optional<std::string> accepted;
    std::optional<std::string> language;
    bool translate;
    bool given;
    std::string prompt;
  };
  const std::string english(ENGLISH_DEFAULT_PROMPT);
  // An accepted language affects the prompt but is not passed on as the call's language: "auto"
  // with "en" accepted gets the English prompt while given stays false. An explicit "de" outranks
  // it. Matching is case-sensitive, so "AUTO" counts as a language.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, false, ""},
      {"auto", std::nullopt, std::nullopt, false, false, ""},
      {"auto-translate", std::nullopt, std::nullopt, true, false, ""},
      {"en", std::nullopt, "en", false, true, english},
      {std::nullopt, "en", std::nullopt, false, false, english},
      {"auto", "en", std::nullopt, false, false, english},
      {"de", "en", "de", false, true, ""},
      {"AUTO", std::nullopt, "AUTO", false, true, ""},
  };
  for (const auto& c : cases) {
    const auto plan = plan_call_language(c.argument, c.accepted, std::nullopt);
    EXPECT_EQ(plan.language, c.language) << c.argument.value_or("none");
    EXPECT_EQ(plan.translate, c.translate) << c.argument.value_or("none");
    EXPECT_EQ(plan.given, c.given) << c.argument.value_or("none");
    EXPECT_EQ(plan.prompt, c.prompt) << c.argument.value_or("none");
  }
  // Earlier text follows the default prompt where there is one, and stands alone for "de".
  EXPECT_EQ(plan_call_language(std::string("de"), std::nullopt, std::string("so far")).prompt, "so far");
  EXPECT_EQ(plan_call_language(std::string("en"), std::nullopt, std::string("so far")).prompt,
            english + " so far");
}

}  // namespace
}  // namespace corvane::whisper_engine
