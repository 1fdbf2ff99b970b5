/*
 * Checks what one run leaves for the next to judge: the session marker, and the crash record of a
 * dying process. The marker tests write `session.json` by hand, start a `SessionTracker` on the
 * folder, then compare the returned line and the rewritten file. The record tests drive a
 * `PanicRecorder` with clocks they hold, then fork children that call `install` and die, while the
 * parent waits and reads the folder. The fixture supplies a temporary folder and fixed session
 * values, so expected lines can be written out in full.
 */
#include "app/crash_evidence.h"
#include "app/crash_evidence_hook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/json.h"
#include "util/process.h"
#include "util/log.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::app::crash_evidence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using util::testing::LogCapture;
using util::testing::mode_of;
using util::testing::read_file;
using util::testing::TempDir;

// A folder that cannot be opened gives an empty list, because the error goes to `ec` and not to an
// exception. Directory order is unspecified, so the names are sorted before tests compare them.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The file clock need not share the Unix epoch, so the seconds are converted through the system
// clock.
void set_mtime(const fs::path& p, std::int64_t unix_s) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(system_clock::time_point(seconds(unix_s))));
}

class CrashEvidenceTest : public ::testing::Test {
 protected:
  // Boot is at 500 and the session starts at 2000, so a previous start at 1000 lies after boot and
  // one at 400 before it. The last log time is left unset, which reads as `last_log_s=unknown`.
  SessionEnvironment env(std::uint64_t now = 2000) {
    SessionEnvironment e;
    e.boot_unix_s = 500;
    e.now_unix_s = now;
    e.pid = 4242;
    e.report_sources = {{dir_ / "coredump", "core.CorvaneZyle.", ""}};
    return e;
  }
  // The stream is a temporary, closed at the end of the statement, so the marker is fully written
  // before a tracker reads it.
  void write_previous(const Marker& m) { std::ofstream(dir_ / "session.json") << marker_to_json(m); }

  TempDir tmp_{"cz-crash"};
  // Must stay below `tmp_`: members are initialised in order of declaration, and this path comes
  // from it.
  const fs::path dir_ = tmp_.path();
};

TEST(CrashMarker, CompactJsonInFieldOrderAndEveryKeyRequired) {
  const Marker m{7, 1700000000, "0.1.0", true, 3, false};
  const std::string json = marker_to_json(m);
  EXPECT_EQ(json,
            R"({"pid":7,"start_unix_s":1700000000,"version":"0.1.0","ended_clean":true,"consecutive_unclean":3,)"
            R"("recording":false})");
  EXPECT_EQ(parse_marker(json), m);
  EXPECT_EQ(parse_marker(R"({"extra":1,)" + json.substr(1)), m);

  // Each pass parses the full text afresh, so exactly one key is absent at a time.
  for (const char* key : {"pid", "start_unix_s", "version", "ended_clean", "consecutive_unclean", "recording"}) {
    auto j = corvane::util::Json::parse(json);
    j.erase(key);
    EXPECT_FALSE(parse_marker(j.dump())) << key;
  }
  for (const char* bad : {"", "not json", "[]", R"({"pid":-1,"start_unix_s":1,"version":"v","ended_clean":true,)"
                                                 R"("consecutive_unclean":0,"recording":false})",
                          R"({"pid":1,"start_unix_s":1,"version":"v","ended_clean":"yes",)"
                          R"("consecutive_unclean":0,"recording":false})"}) {
    EXPECT_FALSE(parse_marker(bad)) << bad;
  }
}

TEST(CrashHeader, TokensAndLine) {
  EXPECT_EQ(token("  "), "unknown");
  EXPECT_EQ(token(""), "unknown");
  EXPECT_EQ(token("14.5 (23F79)"), "14.5_(23F79)");
  // Outer whitespace is trimmed and each inner run becomes one underscore: the line break and
  // space before `c` give a single `_`. A header value thus stays one word between the spaces that
  // separate fields.
  EXPECT_EQ(token(" a\tb\n c "), "a_b_c");
  HeaderFacts f{"0.1.0", "0123456789ab", "release", "linux", "12", "x86_64", 99, false};
  EXPECT_EQ(build_header(f),
            "[APP_START] version=0.1.0 git_sha=0123456789ab profile=release os=linux os_version=12 arch=x86_64 "
            "pid=99 emulated=false");
  f.os_version = "";
  f.emulated = true;
  EXPECT_NE(build_header(f).find("os_version=unknown arch=x86_64 pid=99 emulated=true"), std::string::npos);
}

// The build names its revision and its sources as the repository does, so a record can be traced to the code.
TEST(CrashHeader, BuildIdentityAndSourceNamesAreTheRepositorys) {
  auto header = build_header(current_header_facts());
  auto at = header.find("git_sha=");
  ASSERT_NE(at, std::string::npos);
  // `git_sha=` is 8 characters long, so the value starts at `at + 8`. The space expected right
  // after its 12 digits rules out a longer hash.
  const std::string sha = header.substr(at + 8, 12);
  EXPECT_EQ(sha.size(), 12u);
  EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos) << header;
  EXPECT_EQ(header[at + 8 + 12], ' ') << header;
  if (std::filesystem::exists(CORVANE_SOURCE_DIR "/.git")) EXPECT_NE(sha, "000000000000");
  EXPECT_NE(header.find("version=" + std::string(APP_VERSION) + " "), std::string::npos);

  std::string file;
  corvane::util::set_log_filter([](corvane::util::LogLevel, std::string_view) { return true; });
  // The sink writes to the local `file`, so it has to be cleared before the test returns, or a
  // later log call would use a dead string.
  corvane::util::set_log_sink([&](const corvane::util::LogRecord& r) { file = std::string(r.file); });
  constexpr std::string_view kLogTarget = "corvane::app::test";
  CZ_INFO("where am I");
  corvane::util::set_log_sink({});
  corvane::util::set_log_filter({});
  EXPECT_EQ(file, "src/app/tests/crash_evidence_test.cpp");
}

TEST_F(CrashEvidenceTest, PreviousSessionVerdicts) {
  struct Case {
    const char* name;
    std::optional<Marker> previous;
    std::string expected;
    // The count the new marker must carry. An unclean end adds one (2 gives 3), a clean end resets
    // it (5 gives 0), and 4294967295, the 32-bit maximum, stays put where adding one would wrap to
    // 0.
    std::uint32_t next_unclean;
  } cases[] = {
      {"first run", std::nullopt,
       "[PREV_SESSION] verdict=unknown last_log_s=unknown boot_after_start=unknown consecutive_unclean=0 "
       "during_recording=false kind=none panic_record=none os_report=none",
       0},
      {"unclean twice before", Marker{1, 1000, "0.0.9", false, 2, false},
       "[PREV_SESSION] verdict=not_clean last_log_s=unknown boot_after_start=false consecutive_unclean=3 "
       "during_recording=false kind=none panic_record=none os_report=none",
       3},
      {"unclean while recording", Marker{1, 1000, "0.0.9", false, 0, true},
       "[PREV_SESSION] verdict=not_clean last_log_s=unknown boot_after_start=false consecutive_unclean=1 "
       "during_recording=true kind=unknown panic_record=none os_report=none",
       1},
      {"clean while recording", Marker{1, 400, "0.0.9", true, 5, true},
       "[PREV_SESSION] verdict=clean last_log_s=unknown boot_after_start=true consecutive_unclean=0 "
       "during_recording=true kind=none panic_record=none os_report=none",
       0},
      {"held at the largest count", Marker{1, 1000, "0.0.9", false, 4294967295u, false},
       "[PREV_SESSION] verdict=not_clean last_log_s=unknown boot_after_start=false consecutive_unclean=4294967295 "
       "during_recording=false kind=none panic_record=none os_report=none",
       4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tracker of the case before left its own marker here, and a case without `previous` must
    // find none.
    fs::remove(dir_ / "session.json");
    if (c.previous) write_previous(*c.previous);
    SessionTracker tracker;
    EXPECT_EQ(tracker.start_session(dir_, env()), c.expected);
    auto written = parse_marker(read_file(dir_ / "session.json"));
    ASSERT_TRUE(written);
    // A session is written as not ended clean from its start, so a process that dies without
    // another write is already judged correctly by the next run.
    EXPECT_EQ(*written, (Marker{4242, 2000, std::string(APP_VERSION), false, c.next_unclean, false}));
    EXPECT_EQ(mode_of(dir_ / "session.json"), 0600u);
  }
}

TEST_F(CrashEvidenceTest, VerdictFindsRecordsSinceThePreviousStart) {
  const fs::path crashes = crash_dir_of(dir_);
  fs::create_directories(crashes);
  fs::create_directories(dir_ / "coredump");
  std::ofstream(crashes / "crash-old.txt") << "x";
  set_mtime(crashes / "crash-old.txt", 900);
  std::ofstream(crashes / "crash-new.txt") << "x";
  set_mtime(crashes / "crash-new.txt", 1100);
  std::ofstream(crashes / "other.txt") << "x";
  // Newer than `crash-new.txt` but without the `crash-` prefix, so picking the latest file by time
  // alone would fail. The `core.other` file below does the same for system reports.
  set_mtime(crashes / "other.txt", 1200);
  std::ofstream(dir_ / "coredump" / "core.CorvaneZyle.1000.b.7.1.zst") << "x";
  set_mtime(dir_ / "coredump" / "core.CorvaneZyle.1000.b.7.1.zst", 1050);
  std::ofstream(dir_ / "coredump" / "core.other.1000.b.7.1.zst") << "x";
  set_mtime(dir_ / "coredump" / "core.other.1000.b.7.1.zst", 1150);

  auto e = env();
  // Measured from the previous start at 1000, this gives `last_log_s=300`.
  e.last_log_unix_s = 1300;

  // Every `start_session` replaces the marker with that of the new session, so the previous one is
  // written again before each check.
  write_previous({1, 1000, "0.0.9", false, 0, false});
  EXPECT_EQ(SessionTracker().start_session(dir_, e),
            "[PREV_SESSION] verdict=not_clean last_log_s=300 boot_after_start=false consecutive_unclean=1 "
            "during_recording=false kind=none panic_record=crash-new.txt os_report=core.CorvaneZyle.1000.b.7.1.zst");

  // A clean end still names the crash record but never looks for a system report.
  write_previous({1, 1000, "0.0.9", true, 0, false});
  EXPECT_EQ(SessionTracker().start_session(dir_, e),
            "[PREV_SESSION] verdict=clean last_log_s=300 boot_after_start=false consecutive_unclean=0 "
            "during_recording=false kind=none panic_record=crash-new.txt os_report=none");

  // Nothing since a later start; a log older than the start gives no gap.
  write_previous({1, 1400, "0.0.9", false, 0, false});
  EXPECT_EQ(SessionTracker().start_session(dir_, e),
            "[PREV_SESSION] verdict=not_clean last_log_s=unknown boot_after_start=false consecutive_unclean=1 "
            "during_recording=false kind=none panic_record=none os_report=none");
}

TEST_F(CrashEvidenceTest, MarksRewriteOnlyOnChangeAndNeverBeforeStart) {
  SessionTracker before;
  before.mark_clean_exit();
  before.mark_recording(true);
  EXPECT_FALSE(fs::exists(dir_ / "session.json"));

  const fs::path data = dir_ / "new" / "data";  // missing folders are made owner-only
  SessionTracker tracker;
  tracker.start_session(data, env());
  EXPECT_EQ(mode_of(dir_ / "new"), 0700u);
  const fs::path marker = data / "session.json";
  tracker.mark_recording(true);
  EXPECT_TRUE(parse_marker(read_file(marker))->recording);

  // With the file gone, a needless write would show up as the file coming back.
  fs::remove(marker);
  tracker.mark_recording(true);  // unchanged: no write
  EXPECT_FALSE(fs::exists(marker));

  // A real change writes the whole marker again even though the file was removed, so the tracker
  // works from the state it holds and not from the disk.
  tracker.mark_recording(false);
  tracker.mark_clean_exit();
  auto m = parse_marker(read_file(marker));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->recording);
  EXPECT_TRUE(m->ended_clean);
  EXPECT_FALSE(fs::exists(data / "session.json.tmp"));
}

TEST(CrashSteps, PayloadFrameIndexAndRender) {
  // The whole cause stays, on one line: quotes become apostrophes, line breaks spaces.
  EXPECT_EQ(sanitize_payload("Failed to initialize database: \"file is not a database\" (code 26)"),
            "Failed to initialize database: 'file is not a database' (code 26)");
  EXPECT_EQ(sanitize_payload("before`after\nnext"), "before'after next");
  EXPECT_EQ(sanitize_payload(std::string(5000, 'a')), std::string(PANIC_PAYLOAD_MAX_CHARS, 'a'));
  std::string umlauts;
  for (int i = 0; i < 5000; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(sanitize_payload(umlauts), umlauts.substr(0, 2 * PANIC_PAYLOAD_MAX_CHARS));  // characters, not bytes

  EXPECT_EQ(frame_index("  12: main"), 12u);
  EXPECT_EQ(frame_index("0:"), 0u);
  // This line has a colon too, but the text before it is no number. That is how a frame's source
  // line is told apart from the start of a new frame.
  EXPECT_FALSE(frame_index("             at src/main.cpp:3"));
  EXPECT_FALSE(frame_index("no colon"));
  EXPECT_FALSE(frame_index(": empty"));

  std::string text;
  // Each frame takes two lines. `render` keeps frames 0 to 39 with their source lines, drops the
  // rest from frame 40 on, and leaves no line break at the end.
  for (int i = 0; i < 100; ++i) text += fmt::format("{:>4}: frame{}\n             at f.cpp:{}\n", i, i, i);
  const std::string kept = render(text);
  EXPECT_NE(kept.find("  39: frame39\n             at f.cpp:39"), std::string::npos);
  EXPECT_EQ(kept.find("frame40"), std::string::npos);
  EXPECT_TRUE(kept.ends_with("at f.cpp:39"));
}

// A signal record's frames name their module and offset, which addr2line turns back into the function.
TEST(CrashSteps, SignalFramesAreModuleRelativeAndResolve) {
  EXPECT_EQ(program_build_id().size() % 2, 0u);
  EXPECT_GE(program_build_id().size(), 16u);
  EXPECT_EQ(program_build_id().find_first_not_of("0123456789abcdef"), std::string::npos);

  // The load address can differ from run to run, while the offset within the program file does
  // not, and addr2line needs the offset.
  const auto address = reinterpret_cast<std::uintptr_t>(&sanitize_payload);
  const std::string frame = module_relative_frame(address);
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const std::string program = exe.filename().string();
  const auto plus = frame.find(" " + program + "+0x");
  ASSERT_NE(plus, std::string::npos) << frame;
  EXPECT_TRUE(frame.starts_with(fmt::format("0x{:x} ", address))) << frame;
  // `plus` is the index of the space before the program name. Skipping that space, the name and
  // the `+` leaves the offset with its `0x`: in ` t+0x10` the cut is at 0 + 1 + 2 = 3.
  const std::string offset = frame.substr(plus + program.size() + 2);
  auto child = corvane::util::ChildGuard::spawn({"/usr/bin/addr2line", "-f", "-C", "-e", exe.string(), offset},
                                                {.pipe_stdout = true});
  if (!child) GTEST_SKIP() << "addr2line is not available";
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  EXPECT_NE(out.find("sanitize_payload"), std::string::npos) << out;
}

TEST_F(CrashEvidenceTest, RecordFormatBudgetPruneAndRepeats) {
  LogCapture logs;
  const fs::path crashes = dir_ / "logs" / "crashes";
  steady_clock::time_point now{};
  auto wall = sys_days{year{2024} / 5 / 1} + 10h + 30min + 123ms;
  PanicRecorder recorder("[APP_START] header", crashes, [&] { return now; }, [&] { return wall; });

  // Seven older records: after the next one only the five greatest names remain.
  fs::create_directories(crashes);
  // The names begin with the date, so name order is age order. The new record makes eight, and the
  // three oldest, of 1 to 3 January, go.
  for (int i = 1; i <= 7; ++i) std::ofstream(crashes / fmt::format("crash-2024010{}T000000.000Z-1.txt", i)) << "old";

  const PanicInfo info{"src/app/x.cpp:10", "worker", "token sk-abcdefghijklmnop at /home/alice/x \"rest"};
  ASSERT_TRUE(recorder.record(info, "   0: a\n   1: b"));
  const std::string name = fmt::format("crash-20240501T103000.123Z-{}.txt", ::getpid());
  EXPECT_EQ(read_file(crashes / name),
            "[APP_START] header\ncaught=unknown\nthread=worker\nlocation=src/app/x.cpp:10\n"
            "payload=token [redacted] at /home/<user>/x 'rest\nbacktrace:\n   0: a\n   1: b\n");
  EXPECT_EQ(mode_of(crashes / name), 0600u);
  EXPECT_EQ(names_in(crashes),
            (std::vector<std::string>{"crash-20240104T000000.000Z-1.txt", "crash-20240105T000000.000Z-1.txt",
                                      "crash-20240106T000000.000Z-1.txt", "crash-20240107T000000.000Z-1.txt",
                                      name}));

  // Same location 10 s later: a repeat, nothing written or logged. 60 s after the first: recorded again.
  now += 10s;
  wall += 10s;
  EXPECT_FALSE(recorder.record(info, ""));
  // Only the steady clock moves here. It now stands 60 s after the first record while the wall
  // clock stands at 10 s, so the repeat limit follows the steady clock and the file name,
  // `T103010`, the wall clock. The repeat in between did not restart the 60 s.
  now += 50s;
  EXPECT_TRUE(recorder.record(info, ""));
  EXPECT_EQ(logs.count_from("corvane::app::crash_evidence::hook",
                            "[PANIC] caught=unknown thread=worker "
                            "location=src/app/x.cpp:10 payload=token [redacted] at /home/<user>/x "),
            2u);
  EXPECT_TRUE(fs::exists(crashes / fmt::format("crash-20240501T103010.123Z-{}.txt", ::getpid())));

  // A full file takes nothing more; a nearly full one takes what fits, ending on a character boundary.
  const std::string full = "crash-full.txt", nearly = "crash-nearly.txt";
  std::ofstream(crashes / full) << std::string(CRASH_RECORD_MAX_BYTES, 'f');
  std::ofstream(crashes / nearly) << std::string(CRASH_RECORD_MAX_BYTES - 3, 'n');
  // A full file still counts as success, although nothing is added.
  EXPECT_TRUE(write_record(crashes, full, "more"));
  EXPECT_EQ(fs::file_size(crashes / full), CRASH_RECORD_MAX_BYTES);
  // Three bytes are free: `a` takes one and the two-byte character the other two, so `zzz` is
  // dropped.
  EXPECT_TRUE(write_record(crashes, nearly, "a\xC3\xA4zzz"));
  EXPECT_EQ(read_file(crashes / nearly).substr(CRASH_RECORD_MAX_BYTES - 3), "a\xC3\xA4");
}

// A child process installs the hook and dies; the parent reads what it left.
TEST_F(CrashEvidenceTest, ChildThatDiesLeavesOneRecord) {
  struct Case {
    std::string name;
    int expected_signal;
    // An exception or `panic` leaves its own message. A plain signal, `abort` included, leaves the
    // signal's name followed by a `build_id` line.
    std::string payload_line;
    void (*die)();  // null: the child raises `expected_signal` itself
  };
  std::vector<Case> cases = {
      {"uncaught exception", SIGABRT, "payload=disk at /home/<user>/x is full 'quoted",
       // On a thread of its own: the test framework would catch it on this one.
       [] { std::thread([] { throw std::runtime_error("disk at /home/alice/x is full \"quoted"); }).join(); }},
      {"abort", SIGABRT, "payload=fatal signal SIGABRT\nbuild_id=" + program_build_id(), [] { std::abort(); }},
      {"fatal error", SIGABRT, "payload=cannot go on", [] { panic("cannot go on"); }},
  };
  // Every other signal whose default ends the process with a core (a failed check in a library traps).
  for (auto [sig, name] : {std::pair{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"},
                           {SIGILL, "SIGILL"}, {SIGTRAP, "SIGTRAP"}, {SIGSYS, "SIGSYS"}}) {
    cases.push_back({name, sig, fmt::format("payload=fatal signal {}\nbuild_id={}", name, program_build_id()),
                     nullptr});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir_ / c.name;
    fs::create_directories(data);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The hook is installed only in the child, so the test process keeps its own handlers. A child
    // that survives ends at `_exit`, without returning into the test runner, and then fails the
    // `WIFSIGNALED` check.
    if (child == 0) {
      install(data);
      if (c.die) {
        c.die();
      } else {
        ::raise(c.expected_signal);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The hook must let the process die of the original signal once the record is written, so
    // whoever waits on it sees the true cause.
    EXPECT_EQ(WTERMSIG(status), c.expected_signal);

    const fs::path crashes = crash_dir_of(data);
    EXPECT_EQ(mode_of(crashes), 0700u);
    auto names = names_in(crashes);
    // An uncaught exception ends in `abort`, which raises SIGABRT after the exception was
    // recorded. That second event must not leave a second file.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("crash-") && names[0].ends_with(fmt::format("Z-{}.txt", child))) << names[0];
    const std::string text = read_file(crashes / names[0]);
    EXPECT_TRUE(text.starts_with("[APP_START] version=")) << text;
    // The header carries the child's own process id, so it cannot be text built before the fork.
    EXPECT_NE(text.find(fmt::format(" pid={} ", child)), std::string::npos) << text;
    EXPECT_NE(text.find("\ncaught=unknown\nthread="), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + c.payload_line + "\nbacktrace:\n   0: "), std::string::npos) << text;
    EXPECT_LE(text.size(), CRASH_RECORD_MAX_BYTES);
    EXPECT_EQ(mode_of(crashes / names[0]), 0600u);
  }
}

}  // namespace
}  // namespace corvane::app::crash_evidence
