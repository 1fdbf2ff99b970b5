/*
 * Delivers named events to a replaceable process-wide callback, or to the debug log when none is
 * installed. The mutex guards only reading and swapping the callback, and exceptions from delivery
 * end here.
 */
#include "finalize/analytics_events.h"

#include <exception>
#include <mutex>
#include <utility>

#include "util/log.h"

namespace corvane::finalize {
namespace {

constexpr const char* kLogTarget = "corvane::database::finalize";

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

EventSink& installed_sink() {
  // Never destroyed: the launch rebuild, let go of at the exit, may still finalise a meeting.
  static auto* sink = new EventSink;
  return *sink;
}

void log_event(const std::string& name, const EventProperties& properties) {
  std::string text;
  for (const auto& [key, value] : properties) {
    if (!text.empty()) text += ", ";
    text += key + "=" + value;
  }
  CZ_DEBUG("[ANALYTICS] {} {{{}}}", name, text);
}

}  // namespace

void track_event_best_effort(const std::string& name, const EventProperties& properties) {
  // Called on a copy outside the lock, so a sink may itself call exchange_event_sink without
  // deadlock. A sink just replaced can therefore still receive an event already under way.
  EventSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = installed_sink();
  }
  try {
    if (sink) {
      sink(name, properties);
    } else {
      // Properties print in key order, for example {a=1, b=2}.
      log_event(name, properties);
    }
  } catch (const std::exception& e) {
    CZ_DEBUG("[ANALYTICS] event {} dropped: {}", name, e.what());
  } catch (...) {
    CZ_DEBUG("[ANALYTICS] event {} dropped", name);
  }
}

EventSink exchange_event_sink(EventSink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(installed_sink(), std::move(sink));
}

}  // namespace corvane::finalize
