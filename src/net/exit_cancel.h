// The exit's cancellation of every outgoing request. The exit sequence trips it once, before the task runtime
// stops; from then on every exchange of the HTTP client and of the streamed download ends as cancelled at its
// next cancel poll (at least once a second), whether or not its answer has begun to arrive, and an exchange asked
// for afterwards ends before it connects. So a request to a provider that accepts and never answers cannot hold
// the runtime's blocking pool, and with it the quit, for its own minutes-long limit. What a caller keeps of a
// cancelled request (a download's part file, a summary left for the next launch's repair) is the caller's.
//
// Never cleared in a running program: the process is going down. One process-wide atomic; any thread.
#pragma once

#include <functional>

namespace corvane::net {

// Trips the cancellation (idempotent).
void cancel_requests_for_exit();
// Whether the exit has tripped it.
bool requests_cancelled_for_exit();
// The one cancel poll of an exchange: the exit's cancellation, then the request's own check (when it has one).
bool exchange_cancelled(const std::function<bool()>& own_check);
// Back to not tripped (tests).
void reset_exit_cancel();

}  // namespace corvane::net
