/*
 * Tests the helpers other tests lean on: a temporary directory that can isolate the home
 * environment, and a log capture that takes over the sink and filter. Both change process-wide
 * state and put it back at the end of their scope, so each test sets a known outer state, opens an
 * inner block, and checks the outer state after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::util::testing {
namespace {

namespace fs = std::filesystem;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

TEST(TempDir, IsolatedHomeIsRemovedAndEnvironmentRestored) {
  // Gives the inner scope known values to restore, and puts the real environment back when the
  // test ends.
  ScopedEnv outer;
  outer.set("HOME", "/before/home").unset("XDG_CONFIG_HOME").set("XDG_VIDEOS_DIR", "/before/videos");
  fs::path root;
  {
    TempDir tmp("cz-support", TempDir::Home::Isolate);
    root = tmp.path();
    EXPECT_TRUE(fs::is_directory(tmp.home()));
    EXPECT_FALSE(fs::exists(tmp.config_home()));
    EXPECT_EQ(env_or("HOME", "<unset>"), tmp.home().string());
    EXPECT_EQ(env_or("XDG_CONFIG_HOME", "<unset>"), (root / "config").string());
    EXPECT_EQ(env_or("XDG_VIDEOS_DIR", "<unset>"), "<unset>");
    // Restoring must lead to `/before/home`, not to the temporary home that this second set
    // replaced.
    tmp.env().set("HOME", "/changed/twice");  // the first saved value wins
    // The explicit length keeps the zero byte, which a plain literal would end at; the folder `a`
    // doesn't exist beforehand.
    write_file(tmp / "a" / "b.txt", std::string("x\0y", 3));
    EXPECT_EQ(read_file(tmp / "a" / "b.txt"), std::string("x\0y", 3));
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(env_or("HOME", "<unset>"), "/before/home");
  EXPECT_EQ(env_or("XDG_CONFIG_HOME", "<unset>"), "<unset>");
  EXPECT_EQ(env_or("XDG_VIDEOS_DIR", "<unset>"), "/before/videos");
  EXPECT_EQ(read_file(root / "missing"), "");
}

TEST(LogCapture, CollectsFromThreadsAndPutsBackThePreviousSink) {
  constexpr std::string_view kLogTarget = "corvane::util::support_test";
  std::vector<std::string> outer_lines;
  set_log_sink([&](const LogRecord& r) { outer_lines.emplace_back(r.message); });
  // Debug lines are dropped outside the capture, so the one counted below proves that the capture
  // lifts this filter.
  set_log_filter([](LogLevel level, std::string_view) { return level >= LogLevel::Info; });
  {
    LogCapture logs;
    CZ_DEBUG("[T] debug passes while capturing");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // `t` is captured by value because the loop changes it while the threads run.
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) CZ_WARN("[T] thread {} line {}", t, i);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(logs.count_containing("[T] thread "), 200u);
    EXPECT_EQ(logs.count_from(kLogTarget, "debug passes"), 1u);
    EXPECT_EQ(logs.count_from("corvane::other", "debug passes"), 0u);
    EXPECT_EQ(logs.messages(LogLevel::Debug, kLogTarget), std::vector<std::string>{"[T] debug passes while capturing"});
    EXPECT_TRUE(logs.any_starting_with(LogLevel::Warn, "[T] thread 3"));
    EXPECT_FALSE(logs.any_starting_with(LogLevel::Error, "[T]"));
    logs.clear();
    EXPECT_TRUE(logs.lines().empty());
  }
  CZ_DEBUG("[T] filtered out again");
  CZ_INFO("[T] back to the outer sink");
  // The sink refers to outer_lines, so it must be removed before that vector goes out of scope.
  set_log_sink({});
  set_log_filter({});
  EXPECT_EQ(outer_lines, std::vector<std::string>{"[T] back to the outer sink"});
}

}  // namespace
}  // namespace corvane::util::testing
