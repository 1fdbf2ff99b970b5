#include "settings_test_support.h"

#include <sys/resource.h>

#include <csignal>

namespace corvane::config::testing {

void SettingsFolderTest::SetUp() {
  tmp_.emplace("cz-settings", util::testing::TempDir::Home::Isolate);
  root_ = tmp_->path();
}

void SettingsFolderTest::TearDown() { tmp_.reset(); }

std::string golden(std::string_view name) {
  const auto file = std::filesystem::path(CORVANE_SOURCE_DIR) / "src/config/tests/golden" / std::string(name);
  EXPECT_TRUE(std::filesystem::is_regular_file(file)) << "missing golden file " << name;
  return util::testing::read_file(file);
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
  // Without the signal ignored, exceeding the limit would end the process instead of failing the write.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  old_soft_ = lim.rlim_cur;
  lim.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
}

FileSizeLimit::~FileSizeLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = old_soft_;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  std::signal(SIGXFSZ, old_handler_);
}

}  // namespace corvane::config::testing
