/*
 * Pins the order in which the configuration folder is found: an absolute XDG_CONFIG_HOME, then
 * .config under HOME, then an error.
 */
#include "config/app_paths.h"

#include <gtest/gtest.h>

#include "util/testing/temp_dir.h"

using corvane::config::get_config_file_path;

TEST(AppPaths, XdgConfigHomeThenHome) {
  corvane::util::testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/tmp/cz-xdg").set("HOME", "/tmp/cz-home");
  EXPECT_EQ(get_config_file_path("vad_config.json").value(), "/tmp/cz-xdg/com.corvane.zyle/vad_config.json");
  // A relative value is passed over, as the XDG base directory specification asks, so HOME decides
  // just as if the variable were unset.
  env.set("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(get_config_file_path("x").value(), "/tmp/cz-home/.config/com.corvane.zyle/x");
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(get_config_file_path("x").value(), "/tmp/cz-home/.config/com.corvane.zyle/x");
  env.unset("HOME");
  auto unresolved = get_config_file_path("x");
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().starts_with("Failed to get app data directory: ")) << unresolved.error();
}
