// Usage events of meeting finalisation. `track_event_best_effort` hands one event to the installed sink and
// never fails or blocks its caller. Until a product-analytics service installs its sink, events go to the log at
// debug level (name and properties; the properties here are counts and flags, never user text).
#pragma once

#include <functional>
#include <map>
#include <string>

namespace corvane::finalize {

using EventProperties = std::map<std::string, std::string>;
using EventSink = std::function<void(const std::string& name, const EventProperties& properties)>;

void track_event_best_effort(const std::string& name, const EventProperties& properties);

// Installs the sink (thread-safe) and hands back the one it replaces; an empty sink restores the log sink.
EventSink exchange_event_sink(EventSink sink);

}  // namespace corvane::finalize
