/*
 * Hands each log message to the installed sink, or to standard error when there is none. Sink and
 * filter sit together in a snapshot that is replaced, not altered, under a mutex; logging calls
 * copy the pointer to it and call the hooks after unlocking. The filter is asked only in
 * log_enabled, so a direct log_write bypasses it.
 */
#include "util/log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace corvane::util {
namespace {

struct Hooks {
  LogSink sink;
  LogFilter filter;
};

struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Hooks> hooks = std::make_shared<Hooks>();
};

// Never destroyed: a thread the process lets go of (a worker past its stop limit, a probe) may still log while the
// process exits, after static destruction has begun.
Installed& installed() {
  static Installed& state = *new Installed();
  return state;
}

std::shared_ptr<const Hooks> current_hooks() {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  // The lock covers only this copy, so a sink may itself log without deadlocking on this mutex.
  return state.hooks;
}

void default_sink(const LogRecord& r) {
  // Needed even after log_enabled: a filter may admit Info while no sink is installed.
  if (r.level < LogLevel::Warn) return;
  std::string line = fmt::format("[{}] [{}] {}\n", level_name(r.level), r.target, r.message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void set_log_sink(LogSink sink) { exchange_log_sink(std::move(sink)); }

void set_log_filter(LogFilter filter) { exchange_log_filter(std::move(filter)); }

LogSink exchange_log_sink(LogSink sink) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  // Threads holding the old snapshot keep using it, so the previous sink may still be called
  // shortly after the exchange returns.
  auto next = std::make_shared<Hooks>(*state.hooks);
  LogSink previous = std::exchange(next->sink, std::move(sink));
  state.hooks = std::move(next);
  return previous;
}

LogFilter exchange_log_filter(LogFilter filter) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  auto next = std::make_shared<Hooks>(*state.hooks);
  LogFilter previous = std::exchange(next->filter, std::move(filter));
  state.hooks = std::move(next);
  return previous;
}

bool log_enabled(LogLevel level, std::string_view target) {
  auto hooks = current_hooks();
  if (hooks->filter) return hooks->filter(level, target);
  return hooks->sink ? true : level >= LogLevel::Warn;
}

void log_write(LogLevel level, std::string_view target, const char* file, int line, std::string message) {
  auto hooks = current_hooks();
  // The record only views `message`, so a sink that keeps the text must copy it.
  LogRecord record{level, target, file ? std::string_view(file) : std::string_view(), line, message};
  if (hooks->sink) {
    hooks->sink(record);
  } else {
    default_sink(record);
  }
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace corvane::util
