/*
 * Builds gateway events and renders them as JSON. make_event adds the time and the sequence number
 * to what the caller supplies; canonical_value later renders that time as a date, derives the
 * resource kind from the name and hashes the event's identity into its id. Rendering reads no
 * clock and no counter, which is why the same event gives the same id again.
 */
#include "gateway/events/envelope.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "util/hash.h"
#include "util/time_format.h"

namespace corvane::gateway::events {

std::string_view resource_kind_for(std::string_view event_name) {
  // Without a dot, find answers npos and substr keeps the whole name, so "job" counts as a job
  // too.
  const std::string_view head = event_name.substr(0, event_name.find('.'));
  if (head == "job") return "job";
  if (head == "meeting" || head == "summary" || head == "recording" || head == "transcript") return "meeting";
  if (head == "webhook") return "subscription";
  return "unknown";
}

GatewayEvent make_event(std::string name, std::optional<std::string> resource_id, std::optional<std::string> message,
                        std::optional<bool> still_recording, std::optional<bool> content_preserved) {
  GatewayEvent event;
  event.event = std::move(name);
  event.resource_id = std::move(resource_id);
  event.message = std::move(message);
  event.still_recording = still_recording;
  event.content_preserved = content_preserved;
  // Whole Unix seconds as decimal text: 1999 ms is stored as "1".
  event.occurred_at = std::to_string(util::to_unix_millis(util::now_utc()) / 1000);
  // fetch_add answers the value before the increment and is atomic, so concurrent callers get
  // different numbers.
  event.seq = EVENT_SEQ.fetch_add(1);
  return event;
}

std::string rendered_occurred_at(std::string_view occurred_at) {
  std::string_view text = occurred_at;
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return std::string(occurred_at);
  text = text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
  // from_chars rejects a leading plus sign, so "+60" has to lose it to be read as 60.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be consumed: "12x" parses 12 but stops early, and the input comes back
  // untrimmed.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::string(occurred_at);
  // Keeps the multiplication by 1000 below from overflowing.
  if (seconds > INT64_MAX / 1000 || seconds < INT64_MIN / 1000) return std::string(occurred_at);
  return util::rfc3339(util::from_unix_millis(seconds * 1000), util::FractionDigits::None);
}

util::Json canonical_value(const GatewayEvent& event, const std::optional<std::string>& delivery_id) {
  const std::string occurred = rendered_occurred_at(event.occurred_at);
  const std::string_view kind = resource_kind_for(event.event);
  // delivery_id stays out of the hash, so deliveries of one event share its id. A missing resource
  // hashes as empty text.
  const auto digest = util::sha256(fmt::format("corvane.gateway.event.v1|{}|{}|{}|{}", event.event,
                                               event.resource_id.value_or(""), occurred, event.seq));
  // Sixteen bytes make 32 hex digits, cut below into groups of 8, 4, 4, 4 and 12.
  const std::string hex = util::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
  util::Json out = util::Json::object();
  out["schema_version"] = 1;
  out["event_id"] = fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                                hex.substr(16, 4), hex.substr(20, 12));
  out["event"] = event.event;
  out["occurred_at"] = occurred;
  out["resource"] = {{"kind", kind}, {"id", event.resource_id ? util::Json(*event.resource_id) : util::Json(nullptr)}};
  if (delivery_id) out["delivery_id"] = *delivery_id;
  if (event.message) out["message"] = *event.message;
  if (event.still_recording) out["still_recording"] = *event.still_recording;
  if (event.content_preserved) out["content_preserved"] = *event.content_preserved;
  return out;
}

}  // namespace corvane::gateway::events
