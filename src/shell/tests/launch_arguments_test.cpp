/*
 * Checks how the automation switch is picked out of the program's arguments, and that the search
 * for deep links passes over it. Both argument functions run on the same rows, so their answers
 * must agree: a row that asks for automation loses the switch, and any other row comes back
 * unchanged.
 */
#include "shell/launch_arguments.h"

#include <gtest/gtest.h>

#include "shell/deep_links.h"

namespace corvane::shell {
namespace {

using Args = std::vector<std::string>;

TEST(LaunchArguments, AutomationOnlyForTheExactSwitchAfterTheProgram) {
  struct Case {
    Args arguments;
    bool automation;
    Args forwarded;
  };
  const Case cases[] = {
      {{"CorvaneZyle"}, false, {"CorvaneZyle"}},
      {{"CorvaneZyle", "--automation"}, true, {"CorvaneZyle"}},
      {{"CorvaneZyle", "--automation", "corvanezyle://meeting/7"}, true, {"CorvaneZyle", "corvanezyle://meeting/7"}},
      {{"CorvaneZyle", "corvanezyle://meeting/7", "--automation"}, true, {"CorvaneZyle", "corvanezyle://meeting/7"}},
      // Only the exact switch: look-alikes stay arguments and allow nothing.
      {{"CorvaneZyle", "--automation=1"}, false, {"CorvaneZyle", "--automation=1"}},
      {{"CorvaneZyle", "--Automation"}, false, {"CorvaneZyle", "--Automation"}},
      {{"CorvaneZyle", "corvanezyle://--automation"}, false, {"CorvaneZyle", "corvanezyle://--automation"}},
      // The program's own path is never read as the switch.
      {{"--automation"}, false, {"--automation"}},
      {{}, false, {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Joined only for the failure text, so a failing row can be told from the others.
    for (const auto& a : c.arguments) shown += a + " ";
    EXPECT_EQ(automation_requested(c.arguments), c.automation) << shown;
    EXPECT_EQ(forwarded_arguments(c.arguments), c.forwarded) << shown;
  }
}

TEST(LaunchArguments, TheSwitchIsNeverADeepLink) {
  // The switch is left in, without forwarded_arguments run first, so the search itself has to skip
  // it.
  Args arguments{"CorvaneZyle", "--automation", "corvanezyle://meeting/7"};
  EXPECT_EQ(deep_links_in_arguments(arguments), Args{"corvanezyle://meeting/7"});
}

}  // namespace
}  // namespace corvane::shell
