// The process-wide crash hook: records every fatal failure of the process as a bounded text file in
// logs/crashes ("crash-<UTC %Y%m%dT%H%M%S.mmmZ>-<pid>.txt", at most 65,536 bytes, five newest kept) and one
// "[PANIC]" log line. It catches uncaught exceptions (std::terminate), explicit fatal errors (panic()) and the
// fatal signals SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP and SIGSYS; the signal path is async-signal-safe (everything
// is prepared at install; no allocation in the handler) and writes no log line, only the record and a line on
// standard error. Payloads are path- and secret-redacted before they reach the file.
//
// Record: "<header>\ncaught=unknown\nthread=<name>\nlocation=<file:line>\npayload=<payload>\nbacktrace:\n<frames>\n"
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app::crash_evidence {

inline constexpr std::size_t CRASH_RECORD_MAX_BYTES = 65'536;
inline constexpr std::size_t CRASH_RECORDS_KEPT = 5;
// The cause is kept whole up to this many characters (the record holds 64 KiB).
inline constexpr std::size_t PANIC_PAYLOAD_MAX_CHARS = 4096;
inline constexpr std::size_t BACKTRACE_MAX_FRAMES = 40;

// Installs the hook first thing in main(): remembers the newest log file's time, prepares the crash folder
// (<app data>/logs/crashes, 0700) and installs the terminate and signal handlers. Safe to call once.
void install();
void install(const std::optional<std::filesystem::path>& app_data);

// A fatal error: recorded like any crash, written (redacted) to standard error, shown through the fatal notice
// when one is set, then the process aborts.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());
// A known condition that ends start-up (the user is told what to do): written (redacted) to standard error and
// shown through the fatal notice like a panic, but with no crash record; the process exits with
// `status`.
[[noreturn]] void exit_on_known_failure(std::string_view message, int status = 1);

// Shows the cause of the next panic to the user (a dialog on the desktop) once it is recorded; called once, with
// the message as given, and only when the panic happens on the thread that set it. An empty one clears it.
void set_fatal_notice(std::function<void(const std::string&)> notice);

struct PanicInfo {
  std::string location;  // "<file>:<line>"
  std::string thread;    // "unnamed" when the thread has no name
  std::string payload;
};

// The steps of one recorded panic, with injectable clocks (the process hook uses the system clocks).
class PanicRecorder {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  PanicRecorder(std::string header, std::optional<std::filesystem::path> crash_dir, SteadyClock steady = {},
                WallClock wall = {});

  // Records one panic unless the same location was recorded less than 60 seconds ago. Returns whether it was
  // recorded (file written when there is a crash folder, "[PANIC]" line logged).
  bool record(const PanicInfo& info, std::string_view backtrace);

 private:
  bool is_repeat(const std::string& location);

  std::string header_;
  std::optional<std::filesystem::path> crash_dir_;
  SteadyClock steady_;
  WallClock wall_;
  std::mutex seen_mutex_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen_;
};

// The payload as one line of the record: double quotes and backticks become apostrophes, line breaks and other
// control characters spaces, and the text is cut to at most PANIC_PAYLOAD_MAX_CHARS characters.
std::string sanitize_payload(std::string_view payload);
// A frame of a signal record: "0x<address>" followed, when the address lies in a module loaded at start, by
// " <module file name>+0x<offset from the module's load address>" (what addr2line -e <module> takes).
std::string module_relative_frame(std::uintptr_t address);
// The GNU build id of the program itself as lower-case hex, empty when it has none.
std::string program_build_id();

// The number before the first ":" of a line (leading white space skipped), when it is one.
std::optional<std::uint64_t> frame_index(std::string_view line);
// Keeps the lines of a rendered backtrace up to, not including, the first of frame 40 or more.
std::string render(std::string_view backtrace_text);
// The current thread's backtrace in numbered-frame form ("   N: symbol").
std::string capture_backtrace();
// "crash-<UTC time>-<pid>.txt".
std::string record_file_name(std::chrono::system_clock::time_point when, std::uint32_t pid);
// Appends the longest prefix of `content` (ending on a character boundary) that keeps the file within
// 65,536 bytes, flushes it, then prunes. Failures end the step silently; returns whether it wrote.
bool write_record(const std::filesystem::path& crash_dir, const std::string& file_name, std::string_view content);
// Keeps the five greatest "crash-*.txt" names of the folder and deletes the other records.
void prune(const std::filesystem::path& crash_dir);
// Logs the line from a "panic-log" thread and waits for it at most one second.
void emit_bounded(std::string line);

}  // namespace corvane::app::crash_evidence
