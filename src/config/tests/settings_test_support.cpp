#include "settings_test_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvane::config::testing {

void SettingsFolderTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cz-settings-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
}

void SettingsFolderTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path SettingsFolderTest::app_dir() const { return root_ / "xdg" / "com.corvane.zyle"; }

void SettingsFolderTest::write_file(std::string_view name, std::string_view text) const {
  std::filesystem::create_directories(app_dir());
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << text;
}

std::string SettingsFolderTest::read_file(std::string_view name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool SettingsFolderTest::exists(std::string_view name) const { return std::filesystem::exists(file(name)); }

std::string golden(std::string_view name) {
  std::ifstream in(std::filesystem::path(CORVANE_SOURCE_DIR) / "src/config/tests/golden" / std::string(name),
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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

LogCapture::LogCapture() {
  util::set_log_filter([](util::LogLevel, std::string_view) { return true; });
  util::set_log_sink([this](const util::LogRecord& r) {
    std::lock_guard lock(mutex_);
    lines_.push_back({r.level, std::string(r.message)});
  });
}

LogCapture::~LogCapture() {
  util::set_log_sink({});
  util::set_log_filter({});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

size_t LogCapture::count_containing(std::string_view text) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& l : lines_) n += l.message.find(text) != std::string::npos;
  return n;
}

}  // namespace corvane::config::testing
