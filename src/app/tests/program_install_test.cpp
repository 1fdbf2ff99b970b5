// The program as a user meets it outside a desktop session: started without a display it says so on stderr,
// and an installation into a prefix finds what it carries beside itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/tests/lifecycle_test_support.h"
#include "llm/sidecar.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::testing::read_file;

// Polls the file (the program runs as a separate process) until it holds `text`; false after 30 s.
bool wait_for_text(const fs::path& file, std::string_view text) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Starts `argv` with its standard error going to `stderr_file`.
util::ChildGuard start_with_stderr(const std::vector<std::string>& argv, const fs::path& stderr_file) {
  int file = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  auto child = util::ChildGuard::spawn(argv);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : util::ChildGuard();
}

using lifecycle_testing::stop;

TEST(ProgramOutsideADesktop, WithoutADisplayItSaysOnStderrThatItRunsWithoutAWindowAndHowToEndIt) {
  lifecycle_testing::TempUserFolders folders("headless");
  ::unsetenv("WAYLAND_DISPLAY");
  auto err = folders.root() / "stderr.txt";
  auto child = start_with_stderr({CORVANE_BINARY_DIR "/src/CorvaneZyle"}, err);
  ASSERT_TRUE(wait_for_text(err, "\n")) << read_file(err);
  stop(child);
  EXPECT_EQ(read_file(err), "CorvaneZyle runs without a window (no display found); end it with Ctrl+C or `kill " +
                                std::to_string(child.pid()) + "`.\n");
}

TEST(ProgramOutsideADesktop, InstalledIntoAPrefixItFindsItsPageAndModelBesideItself) {
  lifecycle_testing::TempUserFolders folders("install");
  util::testing::ScopedEnv env;
  env.unset("CORVANE_UI_DIR").unset("CORVANE_VAD_MODEL");
  const fs::path prefix = folders.root() / "prefix";
  {
    auto install = util::ChildGuard::spawn(
        {CORVANE_CMAKE_COMMAND, "--install", CORVANE_BINARY_DIR, "--prefix", prefix.string()}, {.inherit_stderr = true});
    ASSERT_TRUE(install) << install.error();
    auto status = install->wait_for(120s);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->code(), 0);
  }
  for (const char* installed : {"bin/CorvaneZyle", "share/corvane-zyle/ui/index.html", "share/corvane-zyle/ui/bridge.js",
                                "share/corvane-zyle/models/silero_vad_v5.onnx", "lib/corvane-zyle/libonnxruntime.so.1",
                                "share/icons/hicolor/scalable/apps/com.corvane.zyle.svg",
                                "share/applications/com.corvane.zyle.desktop"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / installed)) << installed;
  }
  // The local model helper sits beside the program, under the exact name the helper search looks for first.
  EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / ("llama-helper-" + std::string(llm::build_target_triple()))));
  const std::string entry = read_file(prefix / "share/applications/com.corvane.zyle.desktop");
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/corvanezyle;"), std::string::npos) << entry;
  // The entry names this installation's program, not whichever one a desktop finds first on its PATH.
  EXPECT_NE(entry.find("\nExec=\"" + (prefix / "bin/CorvaneZyle").string() + "\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=com.corvane.zyle"), std::string::npos) << entry;

  auto err = folders.root() / "stderr.txt";
  auto child = start_with_stderr({(prefix / "bin" / "CorvaneZyle").string()}, err);
  const fs::path log = folders.app_data() / "logs" / "Corvane Zyle.log";
  ASSERT_TRUE(wait_for_text(log, "Setting up main window close handler")) << read_file(log);
  stop(child);
  const std::string text = read_file(log);
  EXPECT_NE(text.find("Page folder: " + (prefix / "share/corvane-zyle/ui").string()), std::string::npos) << text;
  EXPECT_NE(text.find("Voice-activity model: " + (prefix / "share/corvane-zyle/models/silero_vad_v5.onnx").string()),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Page folder not found"), std::string::npos) << text;
  EXPECT_EQ(text.find("Voice-activity model not found"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::app
