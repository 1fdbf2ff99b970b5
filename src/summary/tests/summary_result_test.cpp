/*
 * Checks the helpers that turn a finished report into the stored record: building its JSON,
 * judging whether the markdown holds more than headings, cutting off the title, recognising
 * generated meeting titles and finding the local date of a timestamp. The helpers work on plain
 * values, without a database or a shell. The date test also changes the process time zone and has
 * to put it back.
 */
#include "summary/summary_result.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace corvane::summary {
namespace {

TEST(SummaryResult, RecordKeepsOnlyWhatApplies) {
  // The partial marker appears when done is below total, so 4 of 4 leaves it out and 3 of 4 writes
  // it. The truncated flag is written when true and otherwise left out, not stored as false.
  EXPECT_EQ(util::to_compact(build_summary_result_json("# S", 4, 4, false)), R"({"markdown":"# S"})");
  EXPECT_EQ(util::to_compact(build_summary_result_json("# S", 3, 4, true)),
            R"({"markdown":"# S","partial":{"done":3,"total":4},"truncated":true})");
  // The comparison is signed.
  EXPECT_EQ(util::to_compact(build_summary_result_json("x", -1, 0, false)),
            R"({"markdown":"x","partial":{"done":-1,"total":0}})");
}

TEST(SummaryResult, RealContent) {
  // Headings, blank lines and the quoted note do not count as content. A line of "=" or "-" makes
  // the text line right above it a heading, so "Title\n---" has no body, while "---" alone counts
  // as content. "=-=" mixes the two signs and underlines nothing, so its title stays text.
  struct Case {
    std::string markdown;
    bool real;
  } cases[] = {
      {"# Title\n## Section\n> _Note: partial_\n\n  \r\n", false},
      {"Title\n===\n", false},
      {"Title\n---\n# H", false},
      {"Title\n\n===", true},  // a blank line between: the text counts
      {"# H\n---", true},      // a dash line under a heading underlines nothing
      {"---", true},
      {"# H\nText", true},
      {"Text\r\n", true},
      {"", false},
      {"Title\n=-=", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_real_content(c.markdown), c.real) << c.markdown;
}

TEST(SummaryResult, TitleStrip) {
  // Blank lines and the indent before the body go; the newline at its end stays.
  EXPECT_EQ(body_after_title_strip("# Title\n\n  Body\n").value(), "Body\n");
  // What precedes the first "#" goes with the heading line; a "#" inside a word is the mark.
  EXPECT_EQ(body_after_title_strip("Preamble\n# Title\nBody").value(), "Body");
  EXPECT_EQ(body_after_title_strip("C# notes here\nBody").value(), "Body");
  // "Body\n# Title" fails because text above the heading is not kept as a body. A blank rest fails
  // with the same error as a missing heading.
  for (std::string_view bad : {"No heading", "Body\n# Title", "# Title\n \n\t", "# Title\n"}) {
    EXPECT_EQ(body_after_title_strip(bad).error(), "Summary generation failed: no content after title extraction")
        << bad;
  }
}

TEST(SummaryResult, DefaultTitles) {
  // The whole string has to match: a blank in front, a newline behind, a small "am" or a full stop
  // in place of the middle dot is enough to make it a title of the user's own.
  struct Case {
    std::string title;
    bool is_default;
  } cases[] = {
      {"Meeting 2025-01-02_03-04-05", true},
      {"New Meeting \u00B7 9:05 AM", true},
      {"New Meeting \u00B7 12:30 PM", true},
      // Arabic-Indic digits are decimal digits too.
      {"Meeting \u0662\u0660\u0662\u0665-\u0660\u0661-\u0660\u0662_\u0660\u0663-\u0660\u0664-\u0660\u0665", true},
      {"New Meeting \u00B7 \u0669:\u0660\u0665 AM", true},
      {"New Meeting \u00B7 9:05 am", false},
      {"Meeting 2025-01-02 03-04-05", false},
      {" Meeting 2025-01-02_03-04-05", false},
      {"Meeting 2025-01-02_03-04-05\n", false},
      {"New Meeting . 9:05 AM", false},
      {"Planning", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_default_title(c.title), c.is_default) << c.title;
}

TEST(SummaryResult, LocalDate) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  const std::optional<std::string> old_tz = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Etc zone names turn the usual sign round, so "GMT-1" lies east of UTC.
  setenv("TZ", "Etc/GMT-1", 1);  // one hour ahead of UTC
  tzset();
  // 23:30 UTC is 00:30 on the next day here, while 22:30 in the next check is 23:30 on the same
  // day.
  EXPECT_EQ(date_in_local("2025-01-01T23:30:00Z"), "2025-01-02");
  EXPECT_EQ(date_in_local("2025-01-01T22:30:00+00:00"), "2025-01-01");
  EXPECT_EQ(date_in_local("x"), std::nullopt);
  // A date without a time is no point in time, so it is refused and not handed back.
  EXPECT_EQ(date_in_local("2025-01-01"), std::nullopt);
  if (old_tz) {
    setenv("TZ", old_tz->c_str(), 1);
  } else {
    // A variable that was not set before is removed, since an empty TZ is not the same as none.
    unsetenv("TZ");
  }
  // Needed again after the variable is restored, as the C library keeps the zone it read last.
  tzset();
}

}  // namespace
}  // namespace corvane::summary
