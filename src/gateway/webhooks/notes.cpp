/*
 * Raises a running count first and then sends the matching usage event; a drop of 0 events leaves
 * the count as it is but still sends an event.
 */
#include "gateway/webhooks/notes.h"

#include <string>

#include "finalize/analytics_events.h"
#include "gateway/webhook_counters.h"

namespace corvane::gateway::webhooks::dispatcher {

void note_dropped_events(std::uint64_t n) {
  DROPPED_WEBHOOK_EVENTS.fetch_add(n);
  finalize::track_event_best_effort("webhook_events_dropped", {{"n", std::to_string(n)}});
}

void note_failed_delivery(std::string_view webhook_id) {
  DELIVERIES_FAILED.fetch_add(1);
  finalize::track_event_best_effort("webhook_delivery_failed", {{"webhook_id", std::string(webhook_id)}});
}

}  // namespace corvane::gateway::webhooks::dispatcher
