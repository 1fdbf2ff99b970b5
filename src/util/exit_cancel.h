// The exit's cancellation of long work on the runtime's blocking pool. The exit sequence trips it once, after the
// database has closed and before the task runtime stops, whose stop joins that pool: from then on every exchange
// of the HTTP client and of the streamed download ends as cancelled at its next cancel poll (at least once a
// second), whether or not its answer has begun to arrive, an exchange asked for afterwards ends before it
// connects, and a whisper.cpp run stops at its next abort check. So a request to a provider that accepts and never
// answers, or a transcription still running, cannot hold the quit for its own limit. What a caller keeps of work
// cancelled this way (a download's part file, a summary left for the next launch's repair) is the caller's.
//
// Never cleared in a running program: the process is going down. One process-wide atomic; any thread.
#pragma once

namespace corvane::util {

// Trips the cancellation (idempotent).
void cancel_for_exit();
// Whether the exit has tripped it.
bool cancelled_for_exit();
// Back to not tripped (tests).
void reset_exit_cancel();

}  // namespace corvane::util
