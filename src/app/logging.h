// The application's logging set-up behind the facade of util/log.h: which records pass (by mode and target),
// how a record becomes one line, and the rotating file "Corvane Zyle.log" in the log folder they go to.
//
//   Normal mode: default level Info; "corvane::analytics" and below Off; "corvane::api" and below Warn; plus a
//   target filter: the application's own targets ("corvane...") pass at every level, the diarization engine
//   ("diarize_core...", "corvane::diarize_core...") up to Debug, everything else only at Warn and Error.
//   Debug mode (CORVANE_DEBUG_LOG "1" or "true" in any case): default level Debug, the application at Trace,
//   named library targets at their own levels, no target filter.
//
// Line: "[<local time %Y-%m-%d %H:%M:%S.mmm>][<LEVEL>][<target>][<file>:<line>] <message>\n", with the message
// sanitised, absolute source paths redacted, and "analytics" worded neutrally.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/logging_file.h"
#include "util/log.h"
#include "util/result.h"

namespace corvane::app {

enum class LogMode { Normal, Debug };

// "1", or four characters equal to "true" ignoring ASCII case, is debug mode; anything else (or unset) normal.
LogMode log_mode_from_value(std::optional<std::string_view> value);
LogMode log_mode_from_env();  // reads CORVANE_DEBUG_LOG

// Whether a record of this level and target is written in the given mode.
bool log_record_passes(LogMode mode, util::LogLevel level, std::string_view target);

// One formatted line (ending in "\n") of a record, stamped with `now` in local time.
std::string format_log_line(const util::LogRecord& record, std::chrono::system_clock::time_point now);

struct LoggingOptions {
  // The log folder; config::app_data_dir() / "logs" when empty.
  std::optional<std::filesystem::path> folder;
  // Read from CORVANE_DEBUG_LOG when empty.
  std::optional<LogMode> mode;
  // Also write every line to standard error (off by default: the file is the one target).
  bool mirror_stderr = false;
  // Dated-name clock for rotation; tests inject one.
  std::function<std::chrono::system_clock::time_point()> rotation_clock;
};

// Opens the log file and installs filter and sink process-wide. Errors: "failed to resolve app data dir", or
// the folder/file error. The returned file stays owned by the installed sink as well.
util::Result<std::shared_ptr<RotatingLogFile>> install_logging(LoggingOptions options = {});

// Installs the same filter and line format with standard error as the one target: the fallback when the log file
// cannot be opened, so that a damaged start-up still says why.
void install_stderr_logging(std::optional<LogMode> mode = std::nullopt);

// The log folder of the application: <app data>/logs.
util::Result<std::filesystem::path> log_folder();
// The file the log is written to now: the installed log file's, else "Corvane Zyle.log" in the log folder.
util::Result<std::filesystem::path> current_log_file();

}  // namespace corvane::app
