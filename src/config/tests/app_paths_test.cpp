#include "config/app_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

using corvane::config::get_config_file_path;

TEST(AppPaths, XdgConfigHomeThenHome) {
  ::setenv("XDG_CONFIG_HOME", "/tmp/cz-xdg", 1);
  ::setenv("HOME", "/tmp/cz-home", 1);
  EXPECT_EQ(get_config_file_path("vad_config.json").value(), "/tmp/cz-xdg/com.corvane.zyle/vad_config.json");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(get_config_file_path("x").value(), "/tmp/cz-home/.config/com.corvane.zyle/x");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(get_config_file_path("x").value(), "/tmp/cz-home/.config/com.corvane.zyle/x");
  ::unsetenv("HOME");
  EXPECT_FALSE(get_config_file_path("x"));
}
