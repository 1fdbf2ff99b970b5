// Test support: records every log line written while a LogCapture lives, from any thread, and puts back the sink
// and filter that were installed before it. When the running test has failed by the time the capture ends, the
// captured lines go to standard error, so that a failure seen once on a loaded machine still tells what the unit
// logged. Header-only; meant for test binaries.
//
//   util::testing::LogCapture logs;
//   run_the_unit();
//   EXPECT_EQ(logs.count_containing("Saved settings"), 1u);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.h"

namespace corvane::util::testing {

class LogCapture {
 public:
  struct Line {
    LogLevel level;
    std::string target;
    std::string message;
  };

  // Every level of every target is enabled while the capture lives.
  LogCapture() : state_(std::make_shared<State>()) {
    previous_filter_ = exchange_log_filter([](LogLevel, std::string_view) { return true; });
    // The sink holds the state, not `this`: a thread still inside a log call when the capture ends stays safe.
    previous_sink_ = exchange_log_sink([state = state_](const LogRecord& r) {
      std::lock_guard lock(state->mutex);
      state->lines.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    set_log_sink(std::move(previous_sink_));
    set_log_filter(std::move(previous_filter_));
    if (::testing::Test::HasFailure()) {
      std::lock_guard lock(state_->mutex);
      std::fprintf(stderr, "The failed test logged %zu lines:\n", state_->lines.size());
      for (const auto& l : state_->lines) {
        std::fprintf(stderr, "  [%d] [%s] %s\n", static_cast<int>(l.level), l.target.c_str(), l.message.c_str());
      }
    }
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

  // The messages of one level from exactly one target, in the order written.
  std::vector<std::string> messages(LogLevel level, std::string_view target) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& l : state_->lines) {
      if (l.level == level && l.target == target) out.push_back(l.message);
    }
    return out;
  }

  // Lines whose message contains `text`.
  std::size_t count_containing(std::string_view text) const {
    return count_if([&](const Line& l) { return l.message.find(text) != std::string::npos; });
  }

  // Lines from exactly `target` whose message contains `text`.
  std::size_t count_from(std::string_view target, std::string_view text) const {
    return count_if([&](const Line& l) { return l.target == target && l.message.find(text) != std::string::npos; });
  }

  // Whether a line of this level has a message that starts with `prefix`.
  bool any_starting_with(LogLevel level, std::string_view prefix) const {
    return count_if([&](const Line& l) { return l.level == level && l.message.starts_with(prefix); }) > 0;
  }

  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Line> lines;
  };

  template <typename Pred>
  std::size_t count_if(Pred pred) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->lines.begin(), state_->lines.end(), pred));
  }

  std::shared_ptr<State> state_;
  LogSink previous_sink_;
  LogFilter previous_filter_;
};

}  // namespace corvane::util::testing
