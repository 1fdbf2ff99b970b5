#include "shell/deep_links.h"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

TEST(DeepLinks, OneTestForEveryArgumentAfterTheProgram) {
  struct Case {
    const char* argument;
    const char* link;  // nullptr: not a link
  };
  const Case cases[] = {
      {"corvanezyle://meeting/42", "corvanezyle://meeting/42"},
      {"CorvaneZyle://record", "CorvaneZyle://record"},
      {"  corvanezyle://meeting/1", "corvanezyle://meeting/1"},
      {"\x01\x1f corvanezyle:x", "corvanezyle:x"},
      {"corva\tnezyle://a\nb", "corvanezyle://ab"},
      {"corvanezyle:", "corvanezyle:"},
      {"corvanezyle", nullptr},
      {"corvanezylex://a", nullptr},
      {"https://example.com", nullptr},
      {"--flag", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto link = deep_link_in_argument(c.argument);
    if (c.link == nullptr) {
      EXPECT_FALSE(link) << c.argument;
    } else {
      EXPECT_EQ(link, std::optional<std::string>(c.link)) << c.argument;
    }
  }
  // The program itself is never a link.
  EXPECT_EQ(deep_links_in_arguments({"corvanezyle://not-the-program", "--flag", " corvanezyle://m/1", "x"}),
            std::vector<std::string>{"corvanezyle://m/1"});
}

}  // namespace
}  // namespace corvane::shell
