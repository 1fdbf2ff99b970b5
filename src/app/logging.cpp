/*
 * Decides which log records pass, turns each into one line and sends the lines to the rotating
 * file or to standard error. Installing sets two process-wide hooks: a filter bound to the mode,
 * and a sink that formats and writes. The sink owns the log file, while a weak pointer under a
 * mutex lets `current_log_file` ask for its present path. The mode is fixed at installation; a
 * later change of the environment variable has no effect until logging is installed again.
 */
#include "app/logging.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "config/app_paths.h"
#include "util/durable_write.h"
#include "util/log_redact.h"

namespace corvane::app {
namespace {

using util::LogLevel;

// A level filter; nullopt is Off.
using LevelFilter = std::optional<LogLevel>;

struct TargetLevel {
  std::string_view target;
  LevelFilter level;
};

constexpr std::array<TargetLevel, 2> kNormalLevels{{
    {"corvane::analytics", std::nullopt},
    {"corvane::api", LogLevel::Warn},
}};

// Library targets by role, for debug mode: the speech library binding, the sound server, the desktop toolkit
// and its window and web-view layers, the resampler, the echo canceller, WebSocket, HTTP server/client,
// HTTP/2, the I/O reactor and tracing.
constexpr std::array<TargetLevel, 15> kDebugLevels{{
    {"corvane", LogLevel::Trace},
    {"whisper", LogLevel::Trace},
    {"pulse", LogLevel::Debug},
    {"gio", LogLevel::Debug},
    {"glib", LogLevel::Debug},
    {"gtk", LogLevel::Info},
    {"webkit", LogLevel::Info},
    {"soxr", LogLevel::Debug},
    {"webrtc_apm", LogLevel::Debug},
    {"websocket", LogLevel::Info},
    {"beast", LogLevel::Info},
    {"curl", LogLevel::Info},
    {"nghttp2", LogLevel::Info},
    {"asio", LogLevel::Info},
    {"tracing", LogLevel::Info},
}};

// `prefix` names the target itself or one of its "::" ancestors.
bool is_path_prefix(std::string_view target, std::string_view prefix) {
  // Matching stops at whole "::" parts: "corvane::api" covers "corvane::api::client" but not
  // "corvane::apikeys".
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// The longest matching entry wins, whatever the table's order; `fallback` applies when none
// matches. An entry of nullopt also wins over the fallback, which is how a target is switched off.
template <std::size_t N>
LevelFilter level_for(std::string_view target, const std::array<TargetLevel, N>& table, LevelFilter fallback) {
  std::size_t best = 0;
  LevelFilter found = fallback;
  for (const auto& entry : table) {
    if (entry.target.size() > best && is_path_prefix(target, entry.target)) {
      best = entry.target.size();
      found = entry.level;
    }
  }
  return found;
}

// A plain text prefix, unlike `is_path_prefix`: "diarize_core_x" matches too.
bool is_diarization_engine(std::string_view target) {
  return target.starts_with("diarize_core") || target.starts_with("corvane::diarize_core");
}

bool target_filter_accepts(LogLevel level, std::string_view target) {
  // Must come before the "corvane" test, which would accept "corvane::diarize_core" at every
  // level.
  if (is_diarization_engine(target)) return level >= LogLevel::Debug;
  if (target.starts_with("corvane")) return true;
  return level >= LogLevel::Warn;
}

bool is_absolute_source_path(std::string_view file) {
  if (file.empty()) return false;
  // Covers "/src/a.cpp", a leading backslash and a drive form such as "C:", whatever platform the
  // path was recorded on.
  return file[0] == '/' || file[0] == '\\' || (file.size() > 1 && file[1] == ':');
}

}  // namespace

LogMode log_mode_from_value(std::optional<std::string_view> value) {
  if (!value) return LogMode::Normal;
  if (*value == "1") return LogMode::Debug;
  if (value->size() == 4) {
    static constexpr std::string_view kTrue = "true";
    for (std::size_t i = 0; i < 4; ++i) {
      char c = (*value)[i];
      // Lowercases ASCII by hand, so the result does not depend on the locale: "TRUE" and "True"
      // both give debug mode.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kTrue[i]) return LogMode::Normal;
    }
    return LogMode::Debug;
  }
  return LogMode::Normal;
}

LogMode log_mode_from_env() {
  const char* raw = std::getenv("CORVANE_DEBUG_LOG");
  return log_mode_from_value(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

// In normal mode a record must pass both the level table and the target filter. "whisper" at Info
// meets the default threshold but is dropped by the filter, and at Warn it passes;
// "corvane::audio" at Debug is dropped by the threshold, although the filter would accept it.
bool log_record_passes(LogMode mode, LogLevel level, std::string_view target) {
  LevelFilter threshold = mode == LogMode::Debug ? level_for(target, kDebugLevels, LogLevel::Debug)
                                                 : level_for(target, kNormalLevels, LogLevel::Info);
  if (!threshold || level < *threshold) return false;
  return mode == LogMode::Debug || target_filter_accepts(level, target);
}

std::string format_log_line(const util::LogRecord& record, std::chrono::system_clock::time_point now) {
  std::string file = record.file.empty() ? std::string("unknown") : std::string(record.file);
  // Relative source paths stay as they are; only absolute ones can show a machine's folders.
  if (is_absolute_source_path(file)) file = util::redact_paths_in_text(file);

  std::string message(record.message);
  // An empty result leaves the message as it was.
  if (auto cleaned = util::sanitize_log_line(message)) message = std::move(*cleaned);

  // Runs on the already redacted file and sanitised message, so the line is built from the output
  // of both steps.
  auto [target, shown_file, shown_message] = util::neutral_log_parts(record.target, file, message);

  const auto since_epoch = now.time_since_epoch();
  // The remainder is negative for times before 1970; adding 1000 below keeps the field at three
  // digits, for example -250 becomes 750.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}][{}][{}][{}:{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms < 0 ? ms + 1000 : ms,
                     util::level_name(record.level), target, shown_file, record.line, shown_message);
}

util::Result<std::filesystem::path> log_folder() {
  auto data = config::app_data_dir();
  if (!data) return std::unexpected(std::string("failed to resolve app data dir"));
  return *data / "logs";
}

namespace {
// Guards `installed_file`, which is set at installation and read by `current_log_file`.
std::mutex installed_file_mutex;
// Weak, so that this record alone does not keep the file object alive.
std::weak_ptr<RotatingLogFile> installed_file;

void install_mode_filter(LogMode mode) {
  util::set_log_filter([mode](LogLevel level, std::string_view target) {
    return log_record_passes(mode, level, target);
  });
}
}  // namespace

void install_stderr_logging(std::optional<LogMode> mode) {
  install_mode_filter(mode.value_or(log_mode_from_env()));
  util::set_log_sink([](const util::LogRecord& record) {
    (void)util::write_all(STDERR_FILENO, format_log_line(record, std::chrono::system_clock::now()));
  });
}

// The folder is resolved and the file opened before any hook is set, so an error return leaves the
// earlier filter and sink in place.
util::Result<std::shared_ptr<RotatingLogFile>> install_logging(LoggingOptions options) {
  std::filesystem::path folder;
  if (options.folder) {
    folder = *options.folder;
  } else {
    auto resolved = log_folder();
    if (!resolved) return std::unexpected(resolved.error());
    folder = *resolved;
  }
  LogFileOptions file_options;
  file_options.folder = folder;
  file_options.clock = options.rotation_clock;
  auto opened = RotatingLogFile::open(std::move(file_options));
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<RotatingLogFile> file = std::move(*opened);
  {
    std::lock_guard lock(installed_file_mutex);
    installed_file = file;
  }

  const LogMode mode = options.mode.value_or(log_mode_from_env());
  const bool mirror = options.mirror_stderr;
  install_mode_filter(mode);
  // The sink captures the shared pointer by value, so the file stays alive while the sink is
  // installed, even if the caller drops the returned one.
  util::set_log_sink([file, mirror](const util::LogRecord& record) {
    // Formatted once, so the file and the mirror get the same text and timestamp.
    const std::string line = format_log_line(record, std::chrono::system_clock::now());
    // A failed write cannot itself be logged; the line is dropped.
    (void)file->write(line);
    if (mirror) (void)util::write_all(STDERR_FILENO, line);
  });
  return file;
}

util::Result<std::filesystem::path> current_log_file() {
  {
    std::lock_guard lock(installed_file_mutex);
    // The lock fails when no file was installed or its last owner is gone; the default path below
    // is then the answer.
    if (auto file = installed_file.lock()) return file->current_path();
  }
  auto folder = log_folder();
  if (!folder) return std::unexpected(folder.error());
  // Takes the base name from the default options, which `install_logging` also leaves unchanged,
  // so both agree on the name.
  return *folder / (LogFileOptions{}.base_name + ".log");
}

}  // namespace corvane::app
