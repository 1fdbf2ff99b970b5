// The one JSON form in which a `GatewayEvent` leaves the gateway (a webhook body, a server-sent frame), so every
// receiver sees the same keys and the same `event_id` for the same event. Keys are sorted; absent optional
// entries are left out; "resource" is always there ({"id": text or null, "kind": …}).
//
//   auto event = make_event("job.completed", "job-1");
//   std::string body = util::to_compact(canonical_value(event, delivery_id));
//
// `event_id` is the first 16 bytes of SHA-256("corvane.gateway.event.v1|name|resource|occurred_at|seq") as a
// UUID text, so it stays the same across frames and retries. Pure apart from EVENT_SEQ (atomic); any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/lifecycle/event_bus.h"
#include "util/json.h"

namespace corvane::gateway::events {

// Numbers the events of this process: the first event built takes 0. Never reset.
inline std::atomic<std::uint64_t> EVENT_SEQ{0};

// "job", "meeting" (meeting, summary, recording, transcript), "subscription" (webhook) or "unknown", by the part
// of the name before its first ".".
std::string_view resource_kind_for(std::string_view event_name);

// An event occurring now, its seq taken last from EVENT_SEQ.
GatewayEvent make_event(std::string name, std::optional<std::string> resource_id,
                        std::optional<std::string> message = std::nullopt,
                        std::optional<bool> still_recording = std::nullopt,
                        std::optional<bool> content_preserved = std::nullopt);

// `occurred_at` as RFC 3339 with whole seconds and +00:00; the stored text unchanged when it is not a number.
std::string rendered_occurred_at(std::string_view occurred_at);

util::Json canonical_value(const GatewayEvent& event, const std::optional<std::string>& delivery_id = std::nullopt);

}  // namespace corvane::gateway::events
