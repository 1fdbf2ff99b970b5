// The logging facade every area calls. A log call names its target (the area's module path, such as
// "corvane::database::manager"), a level and a fmt-style message; the application's logging set-up installs the
// filter and the sink (formatter, redaction, rotating file). Until one is installed, warnings and errors go to
// standard error and the rest is dropped.
//
//   constexpr std::string_view kLogTarget = "corvane::config::prefs";   // once per .cpp
//   CZ_INFO("[PREFS] Saved recording preferences to {}", redact_path(p));
//
// kLogTarget belongs to its .cpp alone: a header never defines one for its includers (a header's own lines name
// a constant of another name, bound to kLogTarget at block scope). In a unity batch the build renames each file's
// kLogTarget to one of that file's own (cmake/CorvaneTargets.cmake), so files that share a batch keep theirs.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace corvane::util {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view file;
  int line;
  std::string_view message;
};

using LogSink = std::function<void(const LogRecord&)>;
using LogFilter = std::function<bool(LogLevel, std::string_view target)>;

// Installs the sink and filter used by every later log call (thread-safe). An empty sink restores the default.
void set_log_sink(LogSink sink);
void set_log_filter(LogFilter filter);
// Like set_log_sink / set_log_filter, handing back what was installed before so the caller can put it back.
LogSink exchange_log_sink(LogSink sink);
LogFilter exchange_log_filter(LogFilter filter);

bool log_enabled(LogLevel level, std::string_view target);
void log_write(LogLevel level, std::string_view target, const char* file, int line, std::string message);

std::string_view level_name(LogLevel level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

}  // namespace corvane::util

#define CZ_LOG_AT(level, target, ...)                                                                \
  do {                                                                                               \
    if (::corvane::util::log_enabled(level, target))                                                 \
      ::corvane::util::log_write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));     \
  } while (0)

#define CZ_TRACE(...) CZ_LOG_AT(::corvane::util::LogLevel::Trace, kLogTarget, __VA_ARGS__)
#define CZ_DEBUG(...) CZ_LOG_AT(::corvane::util::LogLevel::Debug, kLogTarget, __VA_ARGS__)
#define CZ_INFO(...) CZ_LOG_AT(::corvane::util::LogLevel::Info, kLogTarget, __VA_ARGS__)
#define CZ_WARN(...) CZ_LOG_AT(::corvane::util::LogLevel::Warn, kLogTarget, __VA_ARGS__)
#define CZ_ERROR(...) CZ_LOG_AT(::corvane::util::LogLevel::Error, kLogTarget, __VA_ARGS__)
