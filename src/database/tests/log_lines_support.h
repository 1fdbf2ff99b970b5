// Captures log lines for the duration of a test (a distinct name: two other helpers of this folder already
// declare a `LogCapture`).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.h"

namespace corvane::database::test_logs {

// Only one instance may be alive at a time, because the log sink and filter are global and the
// destructor clears them instead of restoring earlier ones.
class LogLines {
 public:
  LogLines() {
    util::set_log_filter([](util::LogLevel, std::string_view) { return true; });
    // The sink holds this object's address, and the message is copied because the record only
    // lends it.
    util::set_log_sink([this](const util::LogRecord& r) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(r.level, std::string(r.message));
    });
  }
  // The sink goes before the members it writes to are destroyed.
  ~LogLines() {
    util::set_log_sink({});
    util::set_log_filter({});
  }
  bool has(util::LogLevel level, std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& [l, m] : lines_) {
      if (l == level && m == text) return true;
    }
    return false;
  }
  bool any_contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Returns a copy, so the caller can walk it without the lock.
  std::vector<std::pair<util::LogLevel, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<util::LogLevel, std::string>> lines_;
};

}  // namespace corvane::database::test_logs
