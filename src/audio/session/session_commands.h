// The interface commands of the session control built so far: can_install_update, stop_recording and
// end_transcription_drain, on the process-wide owner.
#pragma once

#include <vector>

#include "shell/dispatcher.h"

namespace corvane::audio::session {

std::vector<shell::CommandEntry> session_commands();

}  // namespace corvane::audio::session
