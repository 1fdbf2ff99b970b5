/*
 * Checks logging from its pure helpers up to an installed sink: how a value selects the mode,
 * which records pass the filter, how a line is laid out and redacted, and how the log file rotates
 * and is pruned. The file tests work in a temporary folder, and the rotation tests pass a fixed
 * clock so that dated file names can be written out in advance. Environment, time zone, log sink
 * and filter belong to the whole process, so the tests that change them set them back for the
 * tests that follow.
 */
#include "app/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/log.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using util::LogLevel;
using util::LogRecord;
using namespace std::chrono;
using util::testing::mode_of;
using util::testing::read_file;
using util::testing::ScopedEnv;
using util::testing::TempDir;

class LogFolderTest : public ::testing::Test {
 protected:
  TempDir tmp_{"cz-logging"};
  // Must stay below tmp_: members are initialised in declaration order, and this one reads
  // tmp_.path().
  const fs::path dir_ = tmp_.path();
};

// 2025-03-03 09:05:07 UTC.
system_clock::time_point fixed_time() { return sys_days{year{2025} / 3 / 3} + 9h + 5min + 7s; }

// The whole value has to match: letter case is ignored, but a blank on either side gives Normal.
// "tru\xC3" has the same four-byte length as "true", so length alone cannot decide, and the last
// byte is not ASCII. Unset and empty are separate cases with the same result.
TEST(LogMode, DebugOnlyForOneOrFourLetterTrue) {
  struct Case {
    std::optional<std::string_view> value;
    LogMode expected;
  } cases[] = {
      {"1", LogMode::Debug},      {"true", LogMode::Debug},   {"TRUE", LogMode::Debug},
      {"True", LogMode::Debug},   {"tRuE", LogMode::Debug},   {"true ", LogMode::Normal},
      {" true", LogMode::Normal}, {"yes", LogMode::Normal},   {"0", LogMode::Normal},
      {"2", LogMode::Normal},     {"", LogMode::Normal},      {std::nullopt, LogMode::Normal},
      {"tru\xC3", LogMode::Normal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_mode_from_value(c.value), c.expected) << (c.value ? std::string(*c.value) : "<unset>");
  }
}

// The lowest level that passes depends on mode and target. In Normal mode, Info is enough for
// "corvane::audio", while "corvane::api" and "beast" need Warn, and "corvane::analytics" is silent
// even at Error. In Debug mode the program's own targets pass from Trace, "some_library" from
// Debug and "gtk" only from Info. A rule covers a target and what follows it after "::", not every
// name with the same beginning.
TEST(LogFilter, NormalAndDebugModeTable) {
  struct Case {
    LogMode mode;
    LogLevel level;
    std::string_view target;
    bool passes;
  } cases[] = {
      {LogMode::Normal, LogLevel::Debug, "corvane::audio", false},
      {LogMode::Normal, LogLevel::Info, "corvane::audio", true},
      {LogMode::Normal, LogLevel::Error, "corvane::audio", true},
      {LogMode::Normal, LogLevel::Info, "corvane::api::api", false},
      {LogMode::Normal, LogLevel::Warn, "corvane::api", true},
      {LogMode::Normal, LogLevel::Info, "corvane::apiary", true},  // not below corvane::api
      {LogMode::Normal, LogLevel::Error, "corvane::analytics", false},
      {LogMode::Normal, LogLevel::Error, "corvane::analytics::events", false},
      {LogMode::Normal, LogLevel::Warn, "beast", true},
      {LogMode::Normal, LogLevel::Info, "beast", false},
      {LogMode::Normal, LogLevel::Info, "diarize_core::pipeline", true},
      {LogMode::Normal, LogLevel::Info, "corvane::diarize_core", true},
      {LogMode::Normal, LogLevel::Debug, "diarize_core::pipeline", false},
      {LogMode::Debug, LogLevel::Trace, "corvane::analytics", true},
      {LogMode::Debug, LogLevel::Trace, "corvane::audio", true},
      {LogMode::Debug, LogLevel::Trace, "beast", false},
      {LogMode::Debug, LogLevel::Debug, "some_library", true},
      {LogMode::Debug, LogLevel::Trace, "some_library", false},
      {LogMode::Debug, LogLevel::Debug, "gtk", false},
      {LogMode::Debug, LogLevel::Info, "gtk::window", true},
      {LogMode::Debug, LogLevel::Trace, "whisper", true},
      {LogMode::Debug, LogLevel::Debug, "diarize_core", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_record_passes(c.mode, c.level, c.target), c.passes)
        << (c.mode == LogMode::Debug ? "debug " : "normal ") << corvane::util::level_name(c.level) << " "
        << c.target;
  }
}

TEST(LogLine, FormatsTimeLevelTargetFileLineAndRedacts) {
  ScopedEnv tz;
  // The expected stamps are UTC wall-clock times. The C library keeps its zone data until tzset()
  // runs, so changing TZ alone may not be enough.
  tz.set("TZ", "UTC");
  ::tzset();
  // The 42 ms must print as ".042", padded to three digits.
  const auto at = fixed_time() + 42ms;

  struct Case {
    LogRecord record;
    std::string expected;
  } cases[] = {
      {{LogLevel::Info, "corvane::app", "", 0, "hello"},
       "[2025-03-03 09:05:07.042][INFO][corvane::app][unknown:0] hello\n"},
      {{LogLevel::Warn, "corvane::app", "src/app/x.cpp", 12, "w"},
       "[2025-03-03 09:05:07.042][WARN][corvane::app][src/app/x.cpp:12] w\n"},
      {{LogLevel::Error, "corvane::db", "/home/alice/src/db.cpp", 7, "e"},
       "[2025-03-03 09:05:07.042][ERROR][corvane::db][/home/<user>/src/db.cpp:7] e\n"},
      {{LogLevel::Trace, "corvane::analytics::send", "a.cpp", 3, "analytics sent from /home/bob/x"},
       "[2025-03-03 09:05:07.042][TRACE][corvane::metrics::send][a.cpp:3] metrics sent from /home/<user>/x\n"},
      {{LogLevel::Debug, "corvane::audio", "a.cpp", 1, "analytics untouched"},
       "[2025-03-03 09:05:07.042][DEBUG][corvane::audio][a.cpp:1] analytics untouched\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(c.record, at), c.expected);

  // Restore first, then tzset(), or the process would go on using UTC.
  tz.restore();
  ::tzset();
}

using RotatingLogFileTest = LogFolderTest;

TEST_F(RotatingLogFileTest, LineThatWouldPassTheLimitStartsANewFile) {
  const fs::path current = dir_ / "Corvane Zyle.log";
  {
    // resize_file() needs an existing file, so an empty one is created and closed first; growing
    // it then saves writing ten megabytes.
    std::ofstream(current).close();
    fs::resize_file(current, 9'999'990);
  }
  // A dated file of the same second already exists: it is kept as ".bak".
  const fs::path dated = dir_ / "Corvane Zyle_2025-03-03_09-05-07.log";
  std::ofstream(dated) << "older";
  auto file = RotatingLogFile::open({.folder = dir_, .clock = fixed_time});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(fs::file_size(current), 9'999'990u);  // below the limit: not rotated at open

  // 19 characters plus the newline make 20 bytes: 9,999,990 + 20 = 10,000,010, which is past the
  // 10,000,000 limit.
  const std::string line(19, 'x');
  ASSERT_TRUE((*file)->write(line + "\n"));
  ASSERT_EQ(fs::file_size(current), 20u);
  EXPECT_EQ(read_file(current), line + "\n");
  ASSERT_TRUE(fs::exists(dated));
  // The old content moved as a whole, and no part of the new line went into it.
  EXPECT_EQ(fs::file_size(dated), 9'999'990u);
  EXPECT_EQ(read_file(dated.string() + ".bak"), "older");
  EXPECT_EQ(mode_of(current), 0600u);

  // Lines that fit are appended without rotating.
  ASSERT_TRUE((*file)->write("y\n"));
  EXPECT_EQ(read_file(current), line + "\ny\n");
}

// Six dated files are one too many, so opening removes the oldest, 2024-01-01. dated_files() lists
// the oldest first.
TEST_F(RotatingLogFileTest, StartKeepsFiveNewestDatedFilesAndRotatesAFullFile) {
  const char* stamps[] = {"2024-01-01_00-00-00", "2024-01-02_00-00-00", "2024-01-03_00-00-00",
                          "2024-01-04_00-00-00", "2024-01-05_00-00-00", "2024-01-06_00-00-00"};
  for (const char* s : stamps) std::ofstream(dir_ / (std::string("Corvane Zyle_") + s + ".log")) << s;
  // Neither this name nor the next fits the dated pattern of this log, so they are not counted or
  // deleted.
  std::ofstream(dir_ / "Corvane Zyle_notes.log") << "not a dated file";
  std::ofstream(dir_ / "other_2024-01-01_00-00-00.log") << "another log";

  {
    auto file = RotatingLogFile::open({.folder = dir_, .clock = fixed_time});
    ASSERT_TRUE(file) << file.error();
    auto dated = (*file)->dated_files();
    ASSERT_EQ(dated.size(), 5u);
    EXPECT_EQ(dated.front().filename(), "Corvane Zyle_2024-01-02_00-00-00.log");
    EXPECT_TRUE(fs::exists(dir_ / "Corvane Zyle_notes.log"));
    EXPECT_TRUE(fs::exists(dir_ / "other_2024-01-01_00-00-00.log"));
  }

  // A current file already at the limit is rotated at open; still five dated files.
  fs::resize_file(dir_ / "Corvane Zyle.log", 10'000'000);
  // Rotation adds 2025-03-03 as a sixth dated file, which pushes out 2024-01-02 and leaves
  // 2024-01-03 in front.
  auto file = RotatingLogFile::open({.folder = dir_, .clock = fixed_time});
  ASSERT_TRUE(file) << file.error();
  auto dated = (*file)->dated_files();
  ASSERT_EQ(dated.size(), 5u);
  EXPECT_EQ(dated.front().filename(), "Corvane Zyle_2024-01-03_00-00-00.log");
  EXPECT_EQ(dated.back().filename(), "Corvane Zyle_2025-03-03_09-05-07.log");
  EXPECT_EQ(fs::file_size(dir_ / "Corvane Zyle.log"), 0u);
}

TEST_F(RotatingLogFileTest, InstalledSinkWritesFilteredLinesToThePrivateLogFolder) {
  // Neither folder exists yet; installing creates both, each with mode 0700.
  const fs::path logs = dir_ / "data" / "logs";
  auto file = install_logging({.folder = logs, .mode = LogMode::Normal, .mirror_stderr = false, .rotation_clock = {}});
  ASSERT_TRUE(file) << file.error();
  {
    // The log macros take their target from the kLogTarget in scope, so each block logs under a
    // different one.
    constexpr std::string_view kLogTarget = "corvane::app::logging_test";
    CZ_INFO("[TEST] kept {}", 1);
    CZ_DEBUG("[TEST] dropped");
  }
  {
    constexpr std::string_view kLogTarget = "some_library";
    CZ_INFO("library info dropped");
    CZ_WARN("library warning kept");
  }
  // The sink and filter are process-wide; left in place, they would carry later tests' lines to
  // this temporary folder.
  corvane::util::set_log_sink({});
  corvane::util::set_log_filter({});

  const std::string text = read_file(logs / "Corvane Zyle.log");
  EXPECT_NE(text.find("][INFO][corvane::app::logging_test]["), std::string::npos) << text;
  EXPECT_NE(text.find("] [TEST] kept 1\n"), std::string::npos);
  // One search covers both rejected lines, the program's Debug and the library's Info, as both
  // contain this word.
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("][WARN][some_library][") , std::string::npos);
  EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(logs / "Corvane Zyle.log"), 0600u);
}

// Without a folder in the options, the location has to come from the environment. With both
// variables unset the call returns an error instead of choosing some other place.
TEST(LoggingInstall, UnresolvedAppDataIsAnError) {
  ScopedEnv env;
  env.unset("HOME").unset("XDG_CONFIG_HOME");
  auto r = install_logging();
  // Comes before the ASSERT, which leaves the test at once when it fails.
  env.restore();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to resolve app data dir");
}

}  // namespace
}  // namespace corvane::app
