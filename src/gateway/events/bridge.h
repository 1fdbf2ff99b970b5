// The bridge from the application's interface events to the gateway's event bus: one backend listener per
// bridged name (BRIDGED_EVENTS, in that order) republishes each event as a `GatewayEvent` with its dotted
// gateway name ("job-created" becomes "job.submitted"), the meeting or job it concerns and the fields it
// carries. Nothing else publishes to the bus. A name outside the list is never published.
//
//   auto ids = spawn_event_bridge(shell.listeners(), bus);   // kept by the runtime, removed by its disable
//
// Where an event names no meeting, recording events (and every "transcript-update") take the meeting of the
// recording that is active at that moment (`ActiveMeeting`; the program's reads the session cells). Messages
// pass `redact_paths`, so no file-system path leaves the gateway.
//
// Concurrency: a listener runs on the emitting thread and never waits: one mapping, one look at the active
// meeting, one append to the bus.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/lifecycle/event_bus.h"
#include "gateway/lifecycle/runtime.h"
#include "shell/shell.h"
#include "util/json.h"

namespace corvane::gateway::events {

inline constexpr std::array<std::string_view, 18> BRIDGED_EVENTS{
    "recording-started",  "recording-error",   "recording-runtime-error", "recording-stop-failed",
    "recording-stopping-finished", "recording-paused", "recording-resumed", "job-created",
    "job-completed",      "job-failed",        "job-cancelled",          "job-paused",
    "job-resumed",        "job-removed",       "summary-completed",      "summary-failed",
    "transcript-update",  "meeting-created"};

inline constexpr std::string_view REGENERATION_FAILED_MESSAGE =
    "Regeneration failed; the previous summary was restored";

// The meeting id of the active recording, if any.
using ActiveMeeting = std::function<std::optional<std::string>()>;

// The program's: the process-wide session owner's active meeting.
ActiveMeeting session_active_meeting();

// The gateway event of one interface event, or none for a name that is not bridged.
std::optional<GatewayEvent> interface_event_to_gateway(std::string_view name, const util::OrderedJson& payload,
                                                       const ActiveMeeting& active_meeting);

// Registers one listener per bridged name; answers their ids in list order.
std::vector<ListenerId> spawn_event_bridge(shell::BackendListeners& listeners, const EventBus& bus,
                                           ActiveMeeting active_meeting = session_active_meeting());

}  // namespace corvane::gateway::events
