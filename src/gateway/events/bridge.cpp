/*
 * Translates interface events and publishes them on the gateway's bus. Each listener that
 * spawn_event_bridge registers passes its payload to interface_event_to_gateway, which finds the
 * name in MAPPINGS, picks the resource id and gathers the extra fields, then lets make_event add
 * the time and sequence number. MAPPINGS and BRIDGED_EVENTS must hold the same names: one listed
 * only in BRIDGED_EVENTS would get a listener that publishes nothing, and one listed only in
 * MAPPINGS would get no listener.
 */
#include "gateway/events/bridge.h"

#include "audio/session/facade.h"
#include "gateway/events/envelope.h"
#include "gateway/types/paths.h"

namespace corvane::gateway::events {
namespace {

struct Mapping {
  std::string_view interface_name;
  std::string_view gateway_name;
  // Tells where the resource id comes from. Recording reads "meetingId" and falls back to the
  // active meeting, Id reads "id", MeetingId reads "meetingId" without a fallback, and Active does
  // not look at the payload.
  enum class Resource { Recording, Id, MeetingId, Active } resource;
};

constexpr std::array<Mapping, 18> MAPPINGS{{
    {"recording-started", "recording.started", Mapping::Resource::Recording},
    {"recording-error", "recording.failed", Mapping::Resource::Recording},
    {"recording-runtime-error", "recording.error", Mapping::Resource::Recording},
    {"recording-stop-failed", "recording.stop_failed", Mapping::Resource::Recording},
    {"recording-stopping-finished", "recording.stopped", Mapping::Resource::Recording},
    {"recording-paused", "recording.paused", Mapping::Resource::Recording},
    {"recording-resumed", "recording.resumed", Mapping::Resource::Recording},
    {"job-created", "job.submitted", Mapping::Resource::Id},
    {"job-completed", "job.completed", Mapping::Resource::Id},
    {"job-failed", "job.failed", Mapping::Resource::Id},
    {"job-cancelled", "job.cancelled", Mapping::Resource::Id},
    {"job-paused", "job.paused", Mapping::Resource::Id},
    {"job-resumed", "job.resumed", Mapping::Resource::Id},
    {"job-removed", "job.removed", Mapping::Resource::Id},
    {"summary-completed", "summary.completed", Mapping::Resource::MeetingId},
    {"summary-failed", "summary.failed", Mapping::Resource::MeetingId},
    {"transcript-update", "transcript.updated", Mapping::Resource::Active},
    {"meeting-created", "meeting.created", Mapping::Resource::MeetingId},
}};

// A key counts only when the payload is an object and the value a string.
std::optional<std::string> string_key(const util::OrderedJson& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Strict about the type: a 1 or the text "true" gives none, which leaves the field out of the
// event instead of turning it into false.
std::optional<bool> bool_key(const util::OrderedJson& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// The failure text of a recording event: its "message", or the payload itself when it is a bare string.
std::optional<std::string> failure_message(const util::OrderedJson& payload) {
  auto message = string_key(payload, "message");
  if (!message && payload.is_string()) message = payload.get<std::string>();
  // Redaction comes after both sources have been tried, so an object's "message" and a bare string
  // are treated alike.
  if (message) message = redact_paths(*message);
  return message;
}

}  // namespace

ActiveMeeting session_active_meeting() {
  // The lookup happens when the function is called, so each event sees the meeting that is active
  // at that moment and not the one at registration.
  return [] { return audio::session::get_active_meeting_id(); };
}

std::optional<GatewayEvent> interface_event_to_gateway(std::string_view name, const util::OrderedJson& payload,
                                                       const ActiveMeeting& active_meeting) {
  const Mapping* mapping = nullptr;
  for (const auto& m : MAPPINGS) {
    if (m.interface_name == name) mapping = &m;
  }
  if (mapping == nullptr) return std::nullopt;

  std::optional<std::string> resource;
  switch (mapping->resource) {
    case Mapping::Resource::Recording:
      resource = string_key(payload, "meetingId");
      // An empty ActiveMeeting is allowed: the fallback is skipped and the event goes out without
      // a resource id.
      if (!resource && active_meeting) resource = active_meeting();
      break;
    case Mapping::Resource::Id: resource = string_key(payload, "id"); break;
    case Mapping::Resource::MeetingId: resource = string_key(payload, "meetingId"); break;
    case Mapping::Resource::Active:
      if (active_meeting) resource = active_meeting();
      break;
  }

  std::optional<std::string> message;
  std::optional<bool> still_recording;
  std::optional<bool> content_preserved;
  // Names outside these branches, "job-failed" and "summary-failed" among them, are published with
  // name and resource only.
  if (name == "recording-error" || name == "recording-runtime-error") {
    message = failure_message(payload);
  } else if (name == "recording-stop-failed") {
    message = failure_message(payload);
    still_recording = bool_key(payload, "still_recording");
  } else if (name == "summary-completed") {
    content_preserved = bool_key(payload, "regenerationFailed");
    // The comparison holds only for a flag that is present and true. With false the event carries
    // content_preserved = false and no message; with no flag it carries neither.
    if (content_preserved == true) message = std::string(REGENERATION_FAILED_MESSAGE);
  }
  return make_event(std::string(mapping->gateway_name), std::move(resource), std::move(message), still_recording,
                    content_preserved);
}

std::vector<ListenerId> spawn_event_bridge(shell::BackendListeners& listeners, const EventBus& bus,
                                           ActiveMeeting active_meeting) {
  std::vector<ListenerId> ids;
  ids.reserve(BRIDGED_EVENTS.size());
  for (const std::string_view name : BRIDGED_EVENTS) {
    // The callback outlives this call, so it owns copies of the bus and of the lookup. The name
    // may stay a view because it points at a string literal.
    ids.push_back(listeners.listen(name, [name, bus, active_meeting](const util::OrderedJson& payload) {
      if (auto event = interface_event_to_gateway(name, payload, active_meeting)) bus.publish(std::move(*event));
    }));
  }
  return ids;
}

}  // namespace corvane::gateway::events
