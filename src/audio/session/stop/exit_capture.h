// The exit's stop of a capture still live. Each quit road stops a recording before it asks for the exit (a quit
// signal and a force quit through the stop facade), yet one may still reach the exit with capture running: a second
// quit signal that did not wait for the first one's stop, a stop that failed, or a start that outlasted the force
// quit's wait. `stop_capture_at_exit` then ends that capture as the stop road's first step does (the device
// monitor and the streams stopped, the pipeline flushed and exited, so its threads are joined), aborts the live
// transcription, so that no track thread, pipeline task or live branch still runs, and logs, while the process
// ends, and writes what each saver buffers since its last checkpoint as one more checkpoint (at most
// `save_limit`). The meeting is left as it is ('recording'), for the next launch's repair to rebuild from its
// checkpoints.
//
// When a stop in progress holds the recording instead (a force quit's stop past its own wait, a second quit
// signal during the first one's stop), only that stop can save what it holds as the meeting's files: the exit
// ends the stop's wait for live transcription and waits for the stop to end, at most `save_limit`, before
// anything else of the exit runs. Past it the exit takes over what the stop holds (stop_hold.h): each channel's
// buffered audio written raw (no encoder), the stop's save abandoned and its ffmpeg children killed, the stop's
// "Not transcribed" gap written; the next launch's rebuild makes the meeting's audio from what is on disk. A
// capture that does not stop within `limit` has its buffered audio written raw the same way.
//
// The waits poll with `pause` (a plain sleep when empty): the exit on the window's thread passes one that keeps
// the window answering meanwhile.
//
// Runs on the exit's thread, with the runtime still running: the capture's shutdown runs on a thread of its own,
// waited for at most `limit` (false and an error line when it passed; the shutdown then finishes on its thread);
// the checkpoints and a stop in progress run on the runtime.
#pragma once

#include <chrono>
#include <functional>

#include "audio/session/session_owner.h"

namespace corvane::audio::session {

inline constexpr std::chrono::milliseconds EXIT_CAPTURE_STOP_LIMIT{5000};
// How long the exit waits for the audio of a recording to be written: a stop in progress to end, or the
// checkpoints of a capture it stopped itself. A force quit has already waited its own 5 s before the exit.
inline constexpr std::chrono::milliseconds EXIT_AUDIO_SAVE_LIMIT{8000};
inline constexpr std::chrono::milliseconds EXIT_STOP_POLL{20};

// Waits about the given time between polls.
using ExitPause = std::function<void(std::chrono::milliseconds)>;

// True when no capture is left running (also when none was) and no stop still holds a recording.
bool stop_capture_at_exit(SessionOwner& owner, std::chrono::milliseconds limit = EXIT_CAPTURE_STOP_LIMIT,
                          std::chrono::milliseconds save_limit = EXIT_AUDIO_SAVE_LIMIT, const ExitPause& pause = {});

}  // namespace corvane::audio::session
