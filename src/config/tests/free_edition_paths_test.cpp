/*
 * Checks that the free edition's settings folder is found under the config home without being
 * created, and that its stored recordings root is used when readable, with our default folder as
 * the fallback.
 */
#include "config/free_edition_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "config/recording_preferences.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

TEST(FreeEditionPaths, BesideOurFolderAndItsStoredRootWhenReadable) {
  std::string tmpl = (fs::temp_directory_path() / "corvane-free-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer.
  const fs::path base = ::mkdtemp(tmpl.data());
  ::setenv("XDG_CONFIG_HOME", (base / "cfg").c_str(), 1);
  ::setenv("HOME", (base / "home").c_str(), 1);
  const fs::path free_dir = base / "cfg" / "com.corvane.halvy";
  EXPECT_EQ(free_edition_app_data_dir().value(), free_dir);
  EXPECT_FALSE(fs::exists(free_dir));

  // Computed after HOME is set, so both sides of the comparisons use the same home.
  const fs::path fallback = get_default_recordings_folder();
  EXPECT_EQ(free_edition_recordings_root(), fallback);

  fs::create_directories(free_dir);
  auto store = [&](std::string_view text) {
    std::ofstream(free_dir / "recording_preferences.json", std::ios::trunc) << text;
  };
  store(R"({"preferences": {"recordings_root": "/data/free-rec"}})");
  EXPECT_EQ(free_edition_recordings_root(), fs::path("/data/free-rec"));
  // A relative path, a wrong type and unparsable text all lead to the fallback.
  for (auto text : {R"({"preferences": {"recordings_root": "relative"}})", R"({"preferences": 3})", "not json"}) {
    store(text);
    EXPECT_EQ(free_edition_recordings_root(), fallback) << text;
  }

  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  auto none = free_edition_app_data_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Failed to get home directory");
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace corvane::config
