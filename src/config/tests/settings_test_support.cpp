/*
 * Gives each test a temporary home folder of its own and reads expected bytes from the source
 * tree.
 */
#include "settings_test_support.h"

namespace corvane::config::testing {

void SettingsFolderTest::SetUp() {
  tmp_.emplace("cz-settings", util::testing::TempDir::Home::Isolate);
  root_ = tmp_->path();
}

void SettingsFolderTest::TearDown() { tmp_.reset(); }

std::string golden(std::string_view name) {
  const auto file = std::filesystem::path(CORVANE_SOURCE_DIR) / "src/config/tests/golden" / std::string(name);
  // Not a fatal assertion, because those need a function returning void.
  EXPECT_TRUE(std::filesystem::is_regular_file(file)) << "missing golden file " << name;
  return util::testing::read_file(file);
}

}  // namespace corvane::config::testing
