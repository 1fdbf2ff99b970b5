// Whether the computer's own audio can be captured: the sound server is reachable and its default output has a
// monitor to record. On Linux no permission guards that, so this probe is what the permission commands answer.
// Blocks for the server's round trips; run it off the runtime.
#pragma once

#include "util/result.h"

namespace corvane::audio::capture {

// Errors: "Failed to connect to PulseAudio: ...", "No default output device found", "The default output has no
// monitor to record".
util::Status probe_system_audio_capture();

}  // namespace corvane::audio::capture
