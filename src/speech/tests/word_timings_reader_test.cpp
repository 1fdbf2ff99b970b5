#include "speech/word_timings_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace corvane::speech {
namespace {

// The list the strict tree reader makes of `text`, written back; its error when it refuses the text.
std::string through_the_tree(const std::string& text) {
  auto tree = util::parse_strict(text);
  if (!tree) return "error: " + tree.error();
  auto words = word_timings_from_json(*tree);
  if (!words) return "error: " + words.error();
  return util::to_compact(to_json(*words));
}

// A fixed sequence of draws below a bound (xorshift), so every run builds the same texts.
struct Draws {
  std::uint64_t state;
  std::size_t operator()(std::size_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::size_t>(state % n);
  }
};

// Whatever the plain reader takes, it reads as the tree reader does (compared in the written form, so -0.0 and
// 0.0 or a float's rounding count), and writes straight as the tree's list is written; what it leaves, it leaves
// without a byte written. The public reader answers the tree's list or error for every text.
void expect_same_as_the_tree(const std::string& text, bool* taken = nullptr) {
  const std::string tree = through_the_tree(text);
  const auto plain = read_plain_word_timings(text);
  if (taken) *taken = plain.has_value();
  if (plain) {
    ASSERT_EQ(util::to_compact(to_json(*plain)), tree) << text;
  }
  std::string written = "prefix";
  ASSERT_EQ(write_plain_word_timings(text, written), plain.has_value()) << text;
  ASSERT_EQ(written, plain ? "prefix" + tree : "prefix") << text;
  auto read = parse_word_timings(text);
  ASSERT_EQ(read ? util::to_compact(to_json(*read)) : "error: " + read.error(), tree) << text;
}

TEST(PlainWordTimings, TakesTheStoredFormsAndReadsThemAsTheTreeDoes) {
  const std::string stored[] = {
      "[]",
      " \n[ ]\t",
      R"([{"word":"hi","startSec":1.0,"endSec":1.5}])",
      R"([{"word":"word0","startSec":4,"endSec":4.25,"confidence":0.87},{"word":"é😀","startSec":-0,"endSec":-0.0}])",
      R"([ { "confidence" : null , "endSec" : 2e0 , "word" : "" , "startSec" : 1E-3 } ])",
      R"([{"word":"x","startSec":18446744073709551615,"endSec":-9223372036854775808,"confidence":3.4028236e38}])",
      "[{\"word\":\"\xEF\xBF\xBD\",\"startSec\":0.1,\"endSec\":1e-300,\"confidence\":1e-50}]",
      R"([{"word":"a","startSec":123456789012345678901234567890,"endSec":0.30000000000000004}])",
  };
  for (const auto& text : stored) {
    bool taken = false;
    expect_same_as_the_tree(text, &taken);
    EXPECT_TRUE(taken) << text;
  }
  // The writer's own output is the form stored in the database.
  const std::vector<WordTiming> words = {{"a\"b", 0.0, 1e300, {}}, {"", -0.5, 0.2, 0.9f}, {"w", 1e-7, 12.0, 1.0f}};
  std::string written;
  util::CompactJsonWriter out(written);
  write_json(out, std::vector<WordTiming>{{"plain", 0.25, 1.5, 0.5f}, {"b", 3.0, 4.0, {}}});
  bool taken = false;
  expect_same_as_the_tree(written, &taken);
  EXPECT_TRUE(taken) << written;
  expect_same_as_the_tree(util::to_compact(to_json(words)));
}

TEST(PlainWordTimings, LeavesEverythingElseToTheTree) {
  const std::string others[] = {
      R"([{"word":"h\"i","startSec":1,"endSec":2}])",                     // an escape
      R"([{"word":"hi","startSec":1,"endSec":2,"speaker":"mic"}])",       // an unknown key
      R"([{"word":"hi","startSec":1,"endSec":2,"startSec":3}])",          // a repeated key
      R"([{"word":"hi","startSec":1}])",                                  // a missing field
      R"([{"word":"hi","startSec":"1","endSec":2}])",                     // a mistyped field
      R"([{"word":"hi","startSec":1e400,"endSec":2}])",                   // overflow
      R"([{"word":"hi","startSec":1e-400,"endSec":2}])",                  // underflow, read as zero
      R"([{"word":"hi","startSec":1,"endSec":2},])",                      // a trailing comma
      R"([{"word":"hi","startSec":1,"endSec":2}] x)",                     // trailing characters
      "[{\"word\":\"\xFF\",\"startSec\":1,\"endSec\":2}]",                 // invalid UTF-8
      R"([{"word":"hi","startSec":01,"endSec":2}])",                      // a leading zero
      R"([{"word":"hi","startSec":1.,"endSec":2}])",
      R"([{}])",
      R"([7])",
      R"({"word":"hi","startSec":1,"endSec":2})",
      "",
      "[",
  };
  for (const auto& text : others) {
    bool taken = true;
    expect_same_as_the_tree(text, &taken);
    EXPECT_FALSE(taken) << text;
  }
}

// Lists put together from good and bad pieces: both readers agree on every one.
TEST(PlainWordTimings, AgreesWithTheTreeOnMixedLists) {
  const std::vector<std::string> keys = {"\"word\"", "\"startSec\"", "\"endSec\"", "\"confidence\"", "\"Word\"",
                                         "\"wo\\u0072d\"", "word"};
  const std::vector<std::string> values = {"\"hi\"", "\"h\\u00e9\"", "\"\xC3\xA9\"", "\"\xC3\"", "1", "-0", "0.5",
                                           "-1.5E+3", "1e400", "1e-400", "null", "true", "\"1\"", "01", "1.",
                                           "18446744073709551616", "-9223372036854775809", "{}", "[1]", "2.5e-1",
                                           "-", "\"", "3.4028236e38", "1e39"};
  const std::vector<std::string> spaces = {"", " ", "\n\t ", "\r"};
  Draws next{0x2545F4914F6CDD1Dull};
  int taken_count = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = spaces[next(spaces.size())] + "[";
    const std::size_t objects = next(4);
    for (std::size_t o = 0; o < objects; ++o) {
      if (o) text += ",";
      text += spaces[next(spaces.size())] + "{";
      // Mostly the three required members in some order, sometimes more or other ones.
      std::vector<std::size_t> members = {0, 1, 2};
      if (next(2)) members.push_back(3);
      if (next(4) == 0) members.push_back(next(keys.size()));
      if (next(6) == 0) members.erase(members.begin() + static_cast<long>(next(members.size())));
      for (std::size_t m = 0; m < members.size(); ++m) {
        std::swap(members[m], members[m + next(members.size() - m)]);
      }
      for (std::size_t m = 0; m < members.size(); ++m) {
        if (m) text += ",";
        const std::size_t k = members[m];
        std::string value;
        if (next(3) == 0) {
          value = values[next(values.size())];
        } else {
          value = k == 0 ? "\"w" + std::to_string(round) + "\"" : std::to_string(round % 97) + ".25";
        }
        text += spaces[next(spaces.size())] + keys[k] + spaces[next(spaces.size())] + ":" + value;
      }
      text += spaces[next(spaces.size())] + "}";
    }
    text += "]";
    if (next(10) == 0) text.resize(next(text.size() + 1));
    bool taken = false;
    expect_same_as_the_tree(text, &taken);
    taken_count += taken;
  }
  EXPECT_GT(taken_count, 1000) << "the mixed lists should often be in the plain form";
}

// Numbers are written from their own digits where that gives the formatter's text: decimals of every length and
// shape (trailing and leading zeros, long wholes, long fractions, either sign, whole numbers) in each member.
TEST(PlainWordTimings, WritesEveryStoredNumberAsTheFormatterWould) {
  Draws next{0x9E3779B97F4A7C15ull};
  auto digits = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + next(10));
    return out;
  };
  auto literal = [&] {
    std::string out = next(4) == 0 ? "-" : "";
    const std::size_t whole = next(18);
    out += whole == 0 ? "0" : std::to_string(1 + next(9)) + digits(whole - 1);
    if (next(5)) {
      out += "." + std::string(next(3) == 0 ? next(6) : 0, '0') + digits(1 + next(18));
      out += std::string(next(3) == 0 ? next(4) : 0, '0');
    }
    return out;
  };
  const std::string fixed[] = {"0.0001", "0.00001", "0.001", "999999999999999", "999999999999999.9",
                               "1000000000000000", "100000000000000.0", "0.1000", "-0.0", "-0", "0", "5",
                               "999.999", "1000.5", "0.0005", "123456789012345.6", "12345678901234.5"};
  for (int round = 0; round < 20000; ++round) {
    const std::string a = round < 17 ? fixed[round] : literal(), b = literal(), c = literal();
    for (const std::string& text :
         {R"([{"word":"w","startSec":)" + a + R"(,"endSec":)" + b + R"(,"confidence":)" + c + "}]",
          R"([{"word":"w","startSec":)" + c + R"(,"endSec":)" + a + R"(,"confidence":)" + a + "}]"}) {
      expect_same_as_the_tree(text);
    }
  }
}

}  // namespace
}  // namespace corvane::speech
