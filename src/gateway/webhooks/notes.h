// The fan-out's two process-wide counts (webhook_counters.h, reported by GET /health) with their usage events:
// events dropped before or at the subscriber lookup ("webhook_events_dropped" with "n") and deliveries that ended
// without success, skipped ones excepted ("webhook_delivery_failed" with "webhook_id"). Thread-safe; sending the
// usage event never fails its caller.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::gateway::webhooks::dispatcher {

void note_dropped_events(std::uint64_t n);
void note_failed_delivery(std::string_view webhook_id);

}  // namespace corvane::gateway::webhooks::dispatcher
