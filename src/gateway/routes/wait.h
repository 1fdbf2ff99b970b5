// The job and recording waits, GET /v1/jobs/:id/wait and GET /v1/recording/wait: a server-sent-event response
// that carries exactly one frame and closes: the awaited gateway event (its envelope as data), "timeout" {} once
// the deadline passes, or "access_ended" {"reason": …} when a re-check of the caller's access fails
// (wait_access.h). When the awaited state already holds, the answer is that frame at once.
//
//   job wait        "job.completed", "job.failed", "job.cancelled", "job.removed" of the path's job;
//                   timeout seconds, default 300, at most 3600
//   until=started   "recording.started", "recording.failed"; default 30 s, at most 3600
//   until=stopped   "recording.stopped", "recording.stop_failed"; default and most 3600 s
//
// The wait subscribes to the bus before it looks at the state, so nothing in between is lost. Access is checked
// again before a matching event is delivered and after every 5 seconds without a bus event; a receiver that
// fell behind asks the probe (the job's snapshot, the session's phase word) whether the state already holds.
// Outcomes "satisfied", "timeout" and "access_ended" go to analytics ("automation_wait_ended").
//
// Errors: 400 for a bad query (the until rule: `until must be "started" or "stopped"`); 404 for a missing job
// or one outside the caller's meeting scope; 500 when the scope cannot be read; a failed job read as it came.
// Concurrency: each wait is its connection's task, with its own bus receiver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gateway/lifecycle/event_bus.h"
#include "gateway/routes/table.h"

namespace corvane::gateway::wait {

inline constexpr std::uint64_t MAX_WAIT_SECONDS = 3600;
inline constexpr std::uint64_t JOB_WAIT_DEFAULT_SECONDS = 300;
inline constexpr std::uint64_t STARTED_WAIT_DEFAULT_SECONDS = 30;

// The probes: the event the current state already amounts to, if any.
std::optional<GatewayEvent> started_probe(std::uint64_t phase_word);
std::optional<GatewayEvent> stopped_probe(std::uint64_t phase_word);

}  // namespace corvane::gateway::wait

namespace corvane::gateway {

MethodRoute jobs_wait_route(Method method);
MethodRoute recording_wait_route(Method method);

}  // namespace corvane::gateway
