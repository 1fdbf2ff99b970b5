// Every command of the audio area, as one list for the command table: the system-audio commands
// (capture/system_audio_commands.h), the per-meeting speaker labels and the transcript-gap view (common/), the
// saved and live transcripts and the audio recovery (recording/), and the recording session's commands: the
// install gate, the stop, the end of the transcription drain, the questions about the running recording and the
// start (session/). Building the list runs nothing; the process-wide start is looked up at each call, so the list
// may be built before the start-up sequence installs the session's services.
#pragma once

#include <vector>

#include "shell/dispatcher.h"

namespace corvane::audio {

std::vector<shell::CommandEntry> commands();

}  // namespace corvane::audio
