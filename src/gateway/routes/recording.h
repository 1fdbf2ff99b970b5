// The five recording routes (rows 31 to 35): GET /v1/recording (scope read) tells whether the desktop records;
// POST /v1/recording/start, /stop, /pause and /resume (scope record) act on the recording through the
// `RecordingControl` of the router state's dependencies. Start and stop answer once the control has accepted the
// request; capture comes up and is saved in the control's background work. The state, the active meeting and
// the last start error are read from the process-wide session owner.
//
// - The state text: "stopping" while the owner is Stopping, else "paused" when the live recording is paused,
//   else "recording" while capture is live, else "starting" while a start is claimed, else "idle".
// - `active_meeting_id` is the owner's active meeting when the caller's meeting scope shows it (a failed scope
//   look-up hides it); the start reply carries the new meeting's id unfiltered.
// - start: a peer outside loopback (127.0.0.0/8, ::1; an IPv4-mapped address is not loopback) needs the pre-arm
//   switch (403 not_prearmed) and names the token's client as the starter; `consent_attested` false is 400.
// - stop: `StopQuery`'s `session` goes to the control unchanged; the reply is `StopAckDto`.
//
// Errors: the control's refusals through `from_recording_control_error`; extraction failures are the extractors'.
// Nothing here writes audit rows or analytics. Concurrency: the handlers keep no state; database reads run on
// the blocking pool.
#pragma once

#include <optional>
#include <string>

#include "gateway/routes/extract.h"
#include "gateway/routes/table.h"
#include "util/json.h"

namespace corvane::gateway {

struct StopQuery {
  std::optional<std::string> session;
  static std::expected<StopQuery, std::string> from_query(const QueryFields& fields);
};

// The stop reply; every key is always written.
struct StopAckDto {
  std::string state;  // "idle" or "stopping"
  std::optional<std::string> active_meeting_id;
  std::optional<std::string> capture_session;
  std::optional<std::string> last_error;  // always null
};
util::OrderedJson to_json(const StopAckDto& ack);

// The recording state text of the process-wide session owner now.
std::string recording_state_text();

// The owner's active meeting id when the token's meeting scope shows it; never fails.
shell::Task<std::optional<std::string>> scoped_active_meeting_id(const GatewayState& state, std::string token_id);

// True for an IPv4 peer in 127.0.0.0/8 and for ::1.
bool is_local_peer(const GatewayRequest& request);

// The builders of rows 31 to 35.
MethodRoute recording_state_route(Method method);
MethodRoute recording_start_route(Method method);
MethodRoute recording_stop_route(Method method);
MethodRoute recording_pause_route(Method method);
MethodRoute recording_resume_route(Method method);

}  // namespace corvane::gateway
