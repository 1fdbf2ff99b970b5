// The exit's stop of a capture still live. Each quit road stops a recording before it asks for the exit (a quit
// signal and a force quit through the stop facade), yet one may still reach the exit with capture running: a second
// quit signal that did not wait for the first one's stop, a stop that failed, or a start that outlasted the force
// quit's wait. `stop_capture_at_exit` then ends that capture as the stop road's first step does (the device
// monitor and the streams stopped, the pipeline flushed and exited, so its threads are joined) and aborts the live
// transcription, so that no track thread, pipeline task or live branch still runs, and logs, while the process
// ends. The meeting is left as it is ('recording'), for the next launch's repair to rebuild from its checkpoints.
//
// Runs on the exit's thread and needs no other: the shutdown runs on a thread of its own, waited for at most
// `limit` (false and an error line when it passed; the shutdown then finishes on its thread).
#pragma once

#include <chrono>

#include "audio/session/session_owner.h"

namespace corvane::audio::session {

inline constexpr std::chrono::milliseconds EXIT_CAPTURE_STOP_LIMIT{5000};

// True when no capture is left running (also when none was).
bool stop_capture_at_exit(SessionOwner& owner, std::chrono::milliseconds limit = EXIT_CAPTURE_STOP_LIMIT);

}  // namespace corvane::audio::session
