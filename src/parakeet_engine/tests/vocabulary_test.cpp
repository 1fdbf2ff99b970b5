/*
 * Feeds small in-memory texts to parse_vocabulary and checks the token list, the blank id and the
 * exact error texts. The tests cover which lines are skipped, how ids size and fill the list, and
 * what refuses a text as a whole.
 */
#include "parakeet_engine/vocabulary.h"

#include <gtest/gtest.h>

namespace corvane::parakeet_engine {
namespace {

TEST(Vocabulary, MalformedLinesAreSkippedAndPlusSignsAccepted) {
  const auto vocab = parse_vocabulary(
      "<blk> 0\n"
      "two  1\n"        // two spaces: an empty id field
      "negative -1\n"
      "word x\n"
      "nospace\n"
      "plus +2\n"
      "extra 3 fields ignored\n"
      "crlf 4\r\n"
      "trailing 1   \n");
  ASSERT_TRUE(vocab) << vocab.error();
  // Id 1 comes from "trailing" alone, since "two" has an empty second field. The largest accepted
  // id is 4, which gives five entries.
  EXPECT_EQ(vocab->tokens, (std::vector<std::string>{"<blk>", "trailing", "plus", "extra", "crlf"}));
  EXPECT_EQ(vocab->blank_idx, 0);
}

TEST(Vocabulary, IdsSizeTheListAndMarksBecomeSpaces) {
  // The last line has no line feed and must still count. "<blk> 5" loses its role as blank but
  // keeps its slot, so the list has six entries.
  const auto vocab = parse_vocabulary("a 0\n\u2581Hel\u2581lo 1\n<blk> 5\nlater 0\n<blk> 2");
  ASSERT_TRUE(vocab) << vocab.error();
  // A later line replaces the token of its id; the last "<blk>" names the blank.
  EXPECT_EQ(vocab->tokens, (std::vector<std::string>{"later", " Hel lo", "<blk>", "", "", "<blk>"}));
  EXPECT_EQ(vocab->blank_idx, 2);
}

// The two oversized ids fail differently: 1048576 parses and meets the limit check, while the row
// of nines overflows the parser and its line is skipped.
TEST(Vocabulary, Refusals) {
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"no blank", "a 0\n<BLK> 1\n", "Missing <blk> token in vocabulary"},
      {"id at the limit", "<blk> 0\nhuge 1048576\n", "Vocabulary id 1048576 is out of range (limit 1048576)"},
      {"id beyond 64 bits is skipped, so no blank", "<blk> 99999999999999999999\n", "Missing <blk> token in vocabulary"},
      {"invalid UTF-8", "<blk> 0\n\xff 1\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto vocab = parse_vocabulary(c.text);
    ASSERT_FALSE(vocab) << c.name;
    EXPECT_EQ(vocab.error(), c.error) << c.name;
  }
  // Just below the limit is still a vocabulary.
  EXPECT_TRUE(parse_vocabulary("<blk> 1048575\n"));
}

}  // namespace
}  // namespace corvane::parakeet_engine
