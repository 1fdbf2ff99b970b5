// Binds the recording's neighbours (audio/session/recording_neighbours.h) to what the application has: the
// usage-event sink, the tray refresh of the start-up `Neighbours`, the display title of meeting finalisation and
// the job manager registered in the shell's state. Speaker diarization, meeting detection and the
// recording-started notification are not part of this program yet, so those members stay unset: every recording
// starts with diarization off (no live precompute, no diarization-gated decoding), no detection origin and no
// notification.
//
// `bind_recording_neighbours` installs the set process-wide; `neighbours` must live until the process exits (the
// start-up sequence's does). Run once at start-up; calling it again replaces the set.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/neighbours.h"
#include "audio/session/recording_neighbours.h"

namespace corvane::app {

audio::session::RecordingNeighbours app_recording_neighbours(Neighbours& neighbours);
void bind_recording_neighbours(Neighbours& neighbours);

// The detailed start commands' recording-started notice (RecordingCommandDeps::show_started) through the
// neighbours bound when it runs; success when none is bound.
std::function<shell::Task<util::Status>(shell::Shell&, std::optional<std::string>)> show_started_through_neighbours();

}  // namespace corvane::app
