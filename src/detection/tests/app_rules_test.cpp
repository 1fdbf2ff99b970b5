// The rules that name and filter a microphone user: helper folding, ignore patterns, this program's own processes.
#include "detection/app_rules.h"

#include <gtest/gtest.h>

#include "util/testing/log_capture.h"

namespace corvane::detection {
namespace {

using Parent = std::optional<std::pair<std::string, std::string>>;

TEST(AppRules, HelpersFoldIntoTheirParentTheFirstRowWinning) {
  struct Case {
    const char* bundle_id;
    const char* name;
    Parent parent;
  };
  const Parent safari{{"com.apple.Safari", "Safari"}};
  const Parent chrome{{"com.google.Chrome", "Google Chrome"}};
  const Parent firefox{{"org.mozilla.firefox", "Firefox"}};
  const Parent zoom{{"us.zoom.xos", "Zoom"}};
  const Case cases[] = {
      {"com.apple.WebKit.GPU", "", safari},
      {"com.apple.Safari.helper", "Whatever", safari},
      {"com.apple.Safari", "Safari", std::nullopt},  // already the parent
      {"com.google.Chrome.helper.renderer", "Google Chrome Helper (Renderer)", chrome},
      {"com.google.Chrome", "Google Chrome", std::nullopt},
      {"org.mozilla.firefox.helper", "", firefox},
      {"org.mozilla.firefox", "Firefox", std::nullopt},
      {"", "Safari Web Content", safari},
      {"", "WebKitWebProcess", safari},  // lower-cased "webkit"
      {"", "Chrome", chrome},
      {"", "Google Chrome", std::nullopt},
      {"", "Firefox Helper", firefox},
      {"", "Zoom", std::nullopt},
      {"", "Zoom Helper", zoom},
      {"", "zoom helper", std::nullopt},  // the name rows are case-sensitive
      {"us.zoom.xos", "Zoom Chrome Helper", chrome},  // row 6 before row 8
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_helper_to_parent(c.bundle_id, c.name), c.parent) << c.bundle_id << " / " << c.name;
  }
}

TEST(AppRules, PatternsMatchTrimmedAndCaseFreeInTheBundleIdOrTheName) {
  struct Case {
    const char* pattern;
    const char* bundle_id;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {" ZOOM ", "us.zoom.xos", "Zoom", true},
      {"\u00a0zoom\t", "us.zoom.xos", "", true},
      {"   ", "us.zoom.xos", "Zoom", false},
      {"", "us.zoom.xos", "Zoom", false},
      {"meet", "org.example.x", "Google Meet", true},
      {"\u00c9CRAN", "org.example.ecran", "\u00e9cran partag\u00e9", true},  // full Unicode lower-casing
      {"teams", "us.zoom.xos", "Zoom", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_ignore_pattern(c.pattern, c.bundle_id, c.name), c.matches) << c.pattern;
  }
}

TEST(AppRules, TheSuppressionIsLoggedOncePerPatternAndBundleId) {
  // The set of reported pairs lives as long as the process: a fresh bundle id per run of this test.
  static int run = 0;
  const std::string bundle_id = "com.example.slack-" + std::to_string(++run);
  util::testing::LogCapture logs;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(matches_ignore_pattern(" Slack ", bundle_id, "Slack"));
  EXPECT_TRUE(matches_ignore_pattern("slack", bundle_id, "Slack"));
  EXPECT_EQ(logs.count_containing("ignore pattern 'Slack' suppressed Slack (" + bundle_id + ") from detection"), 1u);
  EXPECT_EQ(logs.count_containing("ignore pattern 'slack' suppressed"), 1u);
}

TEST(AppRules, ThisProgramIsNeverReportedAndTheFirstMatchingPatternDecides) {
  const std::vector<std::string> patterns = {"obs", "meet"};
  EXPECT_EQ(judge_app("com.corvane.zyle", "Anything", patterns), AppVerdict::OwnProcess);
  EXPECT_EQ(judge_app("org.example", "CORVANE Zyle", {}), AppVerdict::OwnProcess);
  EXPECT_EQ(judge_app("org.example", "corVane", patterns), AppVerdict::OwnProcess);
  EXPECT_EQ(judge_app("com.obsproject.obs-studio", "OBS", patterns), AppVerdict::Ignored);
  EXPECT_EQ(judge_app("org.example.Meet", "Meet", patterns), AppVerdict::Ignored);
  EXPECT_EQ(judge_app("org.example.Call", "Call", patterns), AppVerdict::Accepted);
}

}  // namespace
}  // namespace corvane::detection
