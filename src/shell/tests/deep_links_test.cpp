/*
 * Table-driven checks of how deep links are found among program arguments, parsed into actions and
 * redacted. Finding tolerates untidy input and cleans it up, while parsing wants the exact
 * spelling of host and action.
 */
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

TEST(DeepLinks, ParsingReadsOnlyTheHostAndTheFirstNonEmptySegment) {
  using Kind = DeepLinkAction::Kind;
  struct Case {
    std::string url;
    std::optional<DeepLinkAction> action;
  };
  const DeepLinkAction start{Kind::RecordStart, {}};
  const DeepLinkAction stop{Kind::RecordStop, {}};
  const std::string long_prefix = "corvanezyle://meeting/";
  // Pads the link to exactly DEEP_LINK_MAX_BYTES, which is still accepted; the case with one more
  // "a" is refused.
  const std::string at_limit = long_prefix + std::string(DEEP_LINK_MAX_BYTES - long_prefix.size(), 'a');
  // Empty segments are skipped, so record//stop still means stop, and later segments, query and
  // fragment are ignored. A meeting id is returned without percent-decoding, as a%20b shows.
  // Without the two slashes there is no host, so corvanezyle:meeting/m1 yields nothing.
  const std::vector<Case> cases{
      {"corvanezyle://record/start", start},
      {"corvanezyle://record//stop", stop},
      {"corvanezyle://record/stop/extra?x=1#f", stop},
      {"corvanezyle://user:pw@record/start", start},
      {"corvanezyle://record/STOP", std::nullopt},
      {"corvanezyle://Record/stop", std::nullopt},
      {"corvanezyle://record", std::nullopt},
      {"corvanezyle://meeting/a%20b", DeepLinkAction{Kind::OpenMeeting, "a%20b"}},
      {"corvanezyle://meeting//m1/notes", DeepLinkAction{Kind::OpenMeeting, "m1"}},
      {"corvanezyle://meeting", std::nullopt},
      {"corvanezyle://meeting/", std::nullopt},
      {"corvanezyle:meeting/m1", std::nullopt},
      {"corvanezyle://other/start", std::nullopt},
      {"https://record/start", std::nullopt},
      {"not a url", std::nullopt},
      {at_limit, DeepLinkAction{Kind::OpenMeeting, at_limit.substr(long_prefix.size())}},
      {at_limit + "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_deeplink(c.url), c.action) << c.url.substr(0, 60);
}

TEST(DeepLinks, RedactionKeepsSchemeHostAndPathOfTheSchemeOnly) {
  // User info, query and fragment are removed and the scheme comes out in lower case. The https
  // argument keeps its query because it has another scheme.
  EXPECT_EQ(redact_deeplink_args({"/usr/bin/CorvaneZyle", "corvanezyle://meeting/m?t=x#f",
                                  "CORVANEZYLE://u:p@record/start?token=1", "https://h/p?q=1", "--flag"}),
            (std::vector<std::string>{"/usr/bin/CorvaneZyle", "corvanezyle://meeting/m", "corvanezyle://record/start",
                                      "https://h/p?q=1", "--flag"}));
}

}  // namespace
}  // namespace corvane::shell
