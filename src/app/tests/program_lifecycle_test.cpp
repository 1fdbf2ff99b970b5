// Starts the built program in private user folders and drives it from outside: start-up lines, a second
// launch, the quit signal, the database at exit and a database that cannot be opened.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/crash_evidence.h"
#include "app/tests/lifecycle_test_support.h"
#include "audio/recording/checkpoint_tools.h"
#include "audio/testing/crash_child.h"
#include "config/recording_preferences.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using lifecycle_testing::PROGRAM;

using util::testing::read_file;

class ProgramTest : public ::testing::Test {
 protected:
  fs::path log_file() const { return folders_.app_data() / "logs" / "Corvane Zyle.log"; }
  std::string log() const { return read_file(log_file()); }

  // Polls the log (not a fixed sleep) until the text appears; false after 20 s.
  bool wait_for_log(std::string_view text) const {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  util::ChildGuard start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{PROGRAM};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = util::ChildGuard::spawn(argv);
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  }

  util::ExitStatus stop(util::ChildGuard& child) {
    ::kill(child.pid(), SIGTERM);
    auto status = child.wait_for(30s);
    EXPECT_TRUE(status);
    return status.value_or(util::ExitStatus{-1});
  }

  void expect_in_order(const std::vector<std::string>& lines) const {
    auto text = log();
    std::size_t at = 0;
    for (const auto& line : lines) {
      auto found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
      at = found + line.size();
    }
  }

  std::optional<crash_evidence::Marker> marker() const {
    return crash_evidence::parse_marker(read_file(folders_.app_data() / "session.json"));
  }

  // Quits a first instance while a second launch arrives, `trials` times.
  void second_launches_during_quit(int trials);

  lifecycle_testing::TempUserFolders folders_{"program"};
};

constexpr std::string_view READY = "Setting up main window close handler (closing hides the window)...";

// The display of the test services, read before any fixture unsets it.
const std::string TEST_DISPLAY = [] {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr ? std::string(display) : std::string();
}();

TEST_F(ProgramTest, FirstLaunchRunsTheStepsInOrderForwardsASecondLaunchAndEndsCleanOnSigterm) {
  ::setenv("CORVANE_DEBUG_LOG", "1", 1);
  auto first = start();
  ::unsetenv("CORVANE_DEBUG_LOG");
  ASSERT_TRUE(wait_for_log(READY)) << log();
  EXPECT_TRUE(fs::exists(folders_.runtime() / "com_corvane_zyle_si.sock"));

  auto second = start({"--from-test", "", "last"});
  auto second_status = second.wait_for(20s);
  ASSERT_TRUE(second_status);
  EXPECT_TRUE(second_status->exited());
  EXPECT_EQ(second_status->code(), 0);
  ASSERT_TRUE(wait_for_log("Existing window brought to focus")) << log();
  EXPECT_NE(log().find("Args: [\"" + PROGRAM + "\", \"--from-test\", \"\", \"last\"]"), std::string::npos);

  auto status = stop(first);
  EXPECT_TRUE(status.exited());
  EXPECT_EQ(status.code(), 0);

  expect_in_order({"Application setup complete", "Initializing notification system...",
                   "First launch detected - deferring database initialization to onboarding",
                   "gateway: schema not ensured yet (no pool - database deferred to onboarding)",
                   "Initializing templates directory...", "Setting templates directory to: ",
                   "Checking global shortcut configuration...",
                   "Checking meeting detection configuration for auto-start...", std::string(READY),
                   "Second instance detected - bringing existing window to focus",
                   "Application exiting, cleaning up resources...", "Draining active background jobs...",
                   "Background jobs drained", "AppState not available for database cleanup (likely first launch)",
                   "Cleaning up sidecar...", "Application cleanup complete"});
  // Only the first launch wrote a session: the second ended before its setup.
  EXPECT_EQ(log().find("Application setup complete"), log().rfind("Application setup complete"));
  auto m = marker();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->ended_clean);
  EXPECT_FALSE(fs::exists(folders_.runtime() / "com_corvane_zyle_si.sock"));
}

// A second launch that arrives while the first instance quits is answered or becomes the next first instance;
// either way nothing hangs and the session ends clean.
void ProgramTest::second_launches_during_quit(int trials) {
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const auto done_before = [&] {
      auto text = log();
      std::size_t n = 0;
      for (auto at = text.find("Application cleanup complete"); at != std::string::npos;
           at = text.find("Application cleanup complete", at + 1))
        ++n;
      return n;
    };
    const std::size_t cleanups = done_before();
    auto first = start();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(folders_.runtime() / "com_corvane_zyle_si.sock") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    // Spread the second launch over the quit: early, mid-way and late.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (trial % 10)));
    ::kill(first.pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (trial % 7)));
    auto second = start({"--during-quit"});

    auto first_status = first.wait_for(10s);
    ASSERT_TRUE(first_status) << "the first instance hung at quit\n" << log();
    EXPECT_TRUE(first_status->exited());
    EXPECT_EQ(first_status->code(), 0);
    // Either it was answered and ends by itself, or it came after the socket was gone and became the next first
    // instance (its socket appears): then it is quit as well.
    std::optional<util::ExitStatus> second_status;
    deadline = std::chrono::steady_clock::now() + 20s;
    while (!second_status && std::chrono::steady_clock::now() < deadline) {
      second_status = second.wait_for(5ms);
      if (!second_status && fs::exists(folders_.runtime() / "com_corvane_zyle_si.sock")) {
        ::kill(second.pid(), SIGTERM);
        second_status = second.wait_for(10s);
      }
    }
    ASSERT_TRUE(second_status) << "the second launch hung\n" << log();
    EXPECT_EQ(second_status->code(), 0);
    EXPECT_GT(done_before(), cleanups);
    auto m = marker();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->ended_clean);
  }
}

TEST_F(ProgramTest, SecondLaunchesDuringQuitNeverHang) { second_launches_during_quit(50); }

TEST_F(ProgramTest, SecondLaunchesDuringQuitNeverHangTheDesktopShell) {
  if (std::getenv("CORVANE_TEST_DISPLAY") == nullptr || TEST_DISPLAY.empty()) GTEST_SKIP() << "no test display";
  ::setenv("DISPLAY", TEST_DISPLAY.c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  second_launches_during_quit(10);
  ::unsetenv("DISPLAY");
}

TEST_F(ProgramTest, ExistingDatabaseIsCheckpointedAndClosedAtExit) {
  fs::create_directories(folders_.app_data());
  { std::ofstream(folders_.app_data() / "corvane_meetings.sqlite"); }
  auto child = start();
  ASSERT_TRUE(wait_for_log(READY)) << log();
  EXPECT_NE(log().find("Database initialized successfully"), std::string::npos);
  auto status = stop(child);
  EXPECT_EQ(status.code(), 0);
  EXPECT_NE(log().find("Database cleanup completed successfully"), std::string::npos);
  auto wal = folders_.app_data() / "corvane_meetings.sqlite-wal";
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
  auto m = marker();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->ended_clean);
}

// Runs one statement on the program's database while the program is not running.
void exec_sql(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(handle);
}

std::string summary_status(const fs::path& db) {
  sqlite3* handle = nullptr;
  std::string status;
  if (sqlite3_open(db.c_str(), &handle) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT status FROM summary_processes WHERE meeting_id = 'm1'", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      status = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return status;
}

TEST_F(ProgramTest, LaunchRepairResolvesASummaryThatAnEarlierRunLeftPending) {
  fs::create_directories(folders_.app_data());
  auto db = folders_.app_data() / "corvane_meetings.sqlite";
  { std::ofstream(db.string()); }
  {
    auto child = start();
    ASSERT_TRUE(wait_for_log(READY)) << log();
    EXPECT_EQ(stop(child).code(), 0);
  }
  exec_sql(db, "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) "
               "VALUES ('m1', 'PROCESSING', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto child = start();
  ASSERT_TRUE(wait_for_log("summary orphan sweep resolved 1 interrupted generation(s)")) << log();
  ASSERT_TRUE(wait_for_log(READY)) << log();
  EXPECT_EQ(stop(child).code(), 0);
  EXPECT_EQ(summary_status(db), "failed");
}

// A quit while the launch rebuilds a killed recording's audio: the render's ffmpeg child (here a stand-in that
// never ends) goes with the program, nothing half-written is left, and the next launch renders the audio afresh.
TEST_F(ProgramTest, AQuitDuringTheLaunchRebuildLeavesNoFfmpegAndTheNextLaunchRebuilds) {
  // The killed recording: 12 s of both tracks, no checkpoint yet, its row still 'recording'.
  ::setenv("CZ_AFTER_KILL_SAMPLES", std::to_string(12 * 16'000).c_str(), 1);
  ::setenv("CZ_AFTER_KILL_APP_DATA", folders_.app_data().c_str(), 1);
  auto recorder = util::ChildGuard::spawn({"/proc/self/exe", "--gtest_filter=CrashChild.RecordingKilledMidway"},
                                          {.pipe_stdout = true, .inherit_stderr = false});
  ::unsetenv("CZ_AFTER_KILL_SAMPLES");
  ::unsetenv("CZ_AFTER_KILL_APP_DATA");
  ASSERT_TRUE(recorder) << recorder.error();
  const std::string out = audio::testing::read_reports(*recorder, std::chrono::steady_clock::now() + 90s,
                                                       audio::testing::has_report);
  recorder->kill();
  ASSERT_TRUE(audio::testing::has_report(out)) << out;
  fs::path folder;
  for (const auto& e : fs::directory_iterator(config::get_default_recordings_folder())) folder = e.path();
  ASSERT_FALSE(folder.empty());
  ASSERT_FALSE(fs::exists(folder / "audio.mp4"));

  // An ffmpeg that tells its process id and then runs until it is killed.
  const fs::path bin = folders_.root() / "bin";
  const fs::path pid_file = folders_.root() / "ffmpeg.pid";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "ffmpeg");
    script << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".part'\nmv '" << pid_file.string() << ".part' '"
           << pid_file.string() << "'\nexec sleep 600\n";
  }
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  auto first = start();
  ::setenv("PATH", path.c_str(), 1);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(pid_file)) << log();
  const pid_t render = static_cast<pid_t>(std::stol(read_file(pid_file)));
  ASSERT_EQ(::kill(render, 0), 0) << "the render runs";
  EXPECT_EQ(stop(first).code(), 0);
  EXPECT_TRUE(::kill(render, 0) != 0 && errno == ESRCH) << "the render's ffmpeg outlived the quit";
  if (::kill(render, 0) == 0) ::kill(render, SIGKILL);
  EXPECT_NE(log().find("[RECOVER_AUDIO] launch rebuild stopped for the exit"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
  EXPECT_FALSE(fs::exists(folder / "audio.mp4.partial"));

  // The next launch, with the real ffmpeg, renders the audio.
  auto second = start();
  deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(folder / "audio.mp4") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(wait_for_log("RebuildReport { listed: 1, rebuilt: 1")) << log();
  EXPECT_EQ(stop(second).code(), 0);
  const auto secs = audio::recording::mp4_duration_secs(folder / "audio.mp4");
  ASSERT_TRUE(secs);
  EXPECT_NEAR(*secs, 12.0, 1.0);
}

TEST_F(ProgramTest, UnopenableDatabaseEndsStartUpWithACrashRecord) {
  // A folder where the database file should be: present, but no database can be opened there.
  fs::create_directories(folders_.app_data() / "corvane_meetings.sqlite");
  auto child = start();
  auto status = child.wait_for(30s);
  ASSERT_TRUE(status) << log();
  EXPECT_FALSE(status->exited() && status->code() == 0);
  EXPECT_NE(log().find("Failed to initialize database: \""), std::string::npos) << log();
  EXPECT_EQ(log().find(std::string(READY)), std::string::npos);
  bool record = false;
  for (const auto& entry : fs::directory_iterator(folders_.app_data() / "logs" / "crashes")) {
    if (entry.path().filename().string().starts_with("crash-") &&
        read_file(entry.path()).find("Failed to initialize database") != std::string::npos) {
      record = true;
    }
  }
  EXPECT_TRUE(record);
  auto m = marker();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->ended_clean);
}

// A damaged start-up never ends silently: the whole cause reaches the crash record and standard error, also
// when the log file itself cannot be opened (the lines then go to standard error).
TEST_F(ProgramTest, DamagedStartUpLeavesTheWholeCauseInTheCrashRecordAndOnStderr) {
  struct Case {
    const char* what;
    bool unopenable_log;
  };
  for (const auto& c : {Case{"malformed database", false}, Case{"malformed database, unopenable log file", true}}) {
    SCOPED_TRACE(c.what);
    lifecycle_testing::TempUserFolders folders(std::string("damaged") + (c.unopenable_log ? "_log" : ""));
    fs::create_directories(folders.app_data());
    // SQLite's header over a body that is none: a damaged database, not some other file.
    {
      std::ofstream(folders.app_data() / "corvane_meetings.sqlite")
          << std::string("SQLite format 3\0", 16) << std::string(8176, 'x');
    }
    if (c.unopenable_log) fs::create_directories(folders.app_data() / "logs" / "Corvane Zyle.log");

    // The child inherits a standard error that this test reads afterwards.
    const fs::path err_file = folders.root() / "stderr.txt";
    const int saved = ::dup(STDERR_FILENO);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(err, STDERR_FILENO);
    auto child = start();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(err);
    auto status = child.wait_for(30s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited() && status->code() == 0);

    const std::string err_text = read_file(err_file);
    EXPECT_NE(err_text.find("CorvaneZyle: fatal: Failed to initialize database: \""),
              std::string::npos)
        << err_text;
    if (c.unopenable_log) {
      EXPECT_NE(err_text.find("Failed to open the log file"), std::string::npos) << err_text;
      EXPECT_NE(err_text.find("Application setup complete"), std::string::npos) << err_text;
    }
    std::string record;
    for (const auto& entry : fs::directory_iterator(folders.app_data() / "logs" / "crashes")) {
      if (entry.path().filename().string().starts_with("crash-")) record = read_file(entry.path());
    }
    // The cause after the database error's opening quote is kept.
    auto at = record.find("payload=Failed to initialize database: '");
    ASSERT_NE(at, std::string::npos) << record;
    const std::string payload = record.substr(at, record.find('\n', at) - at);
    EXPECT_NE(payload.find("not a database"), std::string::npos) << payload;
  }
}

// Some other file in the database's place: every launch ends with status 1 and a message that names the file
// and what to do (kept by the path redaction), no crash record, and the file as it was.
TEST_F(ProgramTest, AFileThatIsNoDatabaseEndsTheLaunchWithStatusOneAndAClearMessage) {
  std::string random(4096, '\0');
  {
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    urandom.read(random.data(), static_cast<std::streamsize>(random.size()));
  }
  struct Case {
    const char* what;
    std::string content;
  };
  for (const auto& c : {Case{"4 KB of random bytes", random}, Case{"a line of text", "hello, world\n"}}) {
    SCOPED_TRACE(c.what);
    lifecycle_testing::TempUserFolders folders(std::string("foreign_") + (c.content.size() > 100 ? "random" : "text"));
    fs::create_directories(folders.app_data());
    const fs::path database = folders.app_data() / "corvane_meetings.sqlite";
    { std::ofstream(database, std::ios::binary) << c.content; }

    const fs::path err_file = folders.root() / "stderr.txt";
    const int saved = ::dup(STDERR_FILENO);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(err, STDERR_FILENO);
    auto child = start();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(err);
    auto status = child.wait_for(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited());
    EXPECT_EQ(status->code(), 1);

    const std::string err_text = read_file(err_file);
    EXPECT_NE(err_text.find("CorvaneZyle: fatal: The database file \"corvane_meetings.sqlite\" in the application "
                            "data folder is not a Corvane Zyle database"),
              std::string::npos)
        << err_text;
    EXPECT_NE(err_text.find("Move it aside or restore it from a backup"), std::string::npos) << err_text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folders.app_data() / "logs" / "crashes", ec)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("crash-")) << entry.path();
    }
    EXPECT_EQ(read_file(database), c.content);
    EXPECT_EQ(fs::file_size(database), c.content.size());
  }
}

TEST_F(ProgramTest, OnADisplayRunsTheDesktopShellWithItsMainWindowAndEndsCleanOnSigterm) {
  if (std::getenv("CORVANE_TEST_DISPLAY") == nullptr || TEST_DISPLAY.empty()) GTEST_SKIP() << "no test display";
  ::setenv("DISPLAY", TEST_DISPLAY.c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("CORVANE_DEBUG_LOG", "1", 1);
  auto first = start();
  ::unsetenv("CORVANE_DEBUG_LOG");
  // The close handler is installed only when the main window exists.
  ASSERT_TRUE(wait_for_log(READY)) << log();
  EXPECT_EQ(log().find("No desktop shell could be opened"), std::string::npos);
  // The desktop's File menu holds the Quit item that is replaced; the log speaks of this system only.
  EXPECT_NE(log().find("Replaced the application menu's Quit with custom item"), std::string::npos) << log();
  EXPECT_EQ(log().find("no menu installed"), std::string::npos) << log();
  EXPECT_EQ(log().find("macOS"), std::string::npos) << log();
  EXPECT_EQ(log().find("Cmd+Q"), std::string::npos) << log();
  EXPECT_EQ(log().find("secondary-activate"), std::string::npos) << log();

  // A deep link with leading blanks does not raise the window and reaches the router once.
  auto linked = start({"  corvanezyle://meeting/7"});
  auto linked_status = linked.wait_for(20s);
  ASSERT_TRUE(linked_status);
  EXPECT_EQ(linked_status->code(), 0);
  // Deep links are off in a fresh settings file: the router refuses the link.
  constexpr std::string_view ROUTED =
      "deep-link: open-meeting refused - deep links are off (Settings > Integrations)";
  ASSERT_TRUE(wait_for_log(ROUTED)) << log();
  EXPECT_NE(log().find("Second instance carried a deep link"), std::string::npos) << log();
  EXPECT_EQ(log().find(ROUTED), log().rfind(ROUTED)) << log();

  // A plain second launch reaches the running shell as a reactivation.
  auto second = start({"--again"});
  auto second_status = second.wait_for(20s);
  ::unsetenv("DISPLAY");
  ASSERT_TRUE(second_status);
  EXPECT_EQ(second_status->code(), 0);
  EXPECT_TRUE(wait_for_log("App reactivated, showing main window")) << log();

  auto status = stop(first);
  EXPECT_TRUE(status.exited());
  EXPECT_EQ(status.code(), 0);
  EXPECT_NE(log().find("Application cleanup complete"), std::string::npos) << log();
  auto m = marker();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->ended_clean);
}

}  // namespace
}  // namespace corvane::app
