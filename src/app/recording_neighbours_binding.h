// Binds the recording's neighbours (audio/session/recording_neighbours.h) to what the application has: the
// usage-event sink, the tray refresh of the start-up `Neighbours`, the display title of meeting finalisation and
// the job manager registered in the shell's state, whose recording pause watcher each recording start spawns, and
// the recording-started notice of the notifications, the speaker-diarization switch (its settings read; a switch
// turned off answers false, an unreadable one its error) and the live precompute recorder over the installed
// models of the application-data folder. Meeting detection is not part of this program yet, so that member stays
// unset: every recording starts with no detection origin. Binding also installs the hand-off of what the recorders
// seal as the diarization run's staged take.
//
// `bind_recording_neighbours` installs the set process-wide until `neighbours` ends: its destructor unbinds it
// (waiting for a call through it still running), and so does `unbind_recording_neighbours`, after which the
// recording's neighbours are unset again. Binding another set replaces the first.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/neighbours.h"
#include "audio/session/recording_neighbours.h"

namespace corvane::app {

// The set for `neighbours`; its tray refresh reaches `neighbours` only while that is the bound set.
audio::session::RecordingNeighbours app_recording_neighbours(Neighbours& neighbours);
void bind_recording_neighbours(Neighbours& neighbours);
// Unbinds `neighbours` when it is the bound set (another bound set stays); any thread.
void unbind_recording_neighbours(const Neighbours& neighbours);
// Unbinds whichever set is bound.
void unbind_recording_neighbours();

// The detailed start commands' recording-started notice (RecordingCommandDeps::show_started) through the
// neighbours bound when it runs; success when none is bound.
std::function<shell::Task<util::Status>(shell::Shell&, std::optional<std::string>)> show_started_through_neighbours();

}  // namespace corvane::app
