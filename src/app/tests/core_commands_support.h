// A headless shell whose command table carries the given handlers, and a log capture.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "shell/headless/headless_shell.h"
#include "util/log.h"

namespace corvane::app::testing {

// A failure to build the table or the shell is thrown as `std::runtime_error` with its text, so a
// caller gets a built shell or no value at all.
inline std::unique_ptr<shell::HeadlessShell> shell_with(std::vector<shell::CommandEntry> entries) {
  auto table = build_command_table(std::move(entries));
  if (!table) throw std::runtime_error(table.error());
  shell::ShellHooks hooks;
  hooks.app_data_dir = [] { return util::Result<std::filesystem::path>(std::filesystem::temp_directory_path()); };
  hooks.invoke_handler = shell::Dispatcher(*table).handler();
  auto built = shell::HeadlessShell::build(std::move(hooks));
  if (!built) throw std::runtime_error(built.error());
  return std::move(*built);
}

struct LogLine {
  util::LogLevel level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    util::set_log_filter([](util::LogLevel, std::string_view) { return true; });
    // The sink holds `this`, so the capture must stay alive and in place until its destructor
    // clears the sink. The lock lets several threads log at once.
    util::set_log_sink([this](const util::LogRecord& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back({r.level, std::string(r.message)});
    });
  }
  ~LogCapture() {
    util::set_log_sink({});
    util::set_log_filter({});
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count_containing(std::string_view text) const {
    int n = 0;
    // `lines()` returns a copy taken under the lock, so the search runs unlocked, and holding
    // `mutex_` around that call would deadlock. A line with the text twice still counts once.
    for (const auto& l : lines()) n += l.message.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace corvane::app::testing
