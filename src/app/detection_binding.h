// Connects meeting detection to the rest of the application: the toasts' answers (the meeting actions, installed
// as the notification actions, reach the tray through the bound neighbours), the recording session's view of
// detection (the tracked application and its generation, from which a start binds its detection origin), and the
// stop road's two detection hooks (the end of tracking with the re-arm, and the re-arm's clear).
//
// Concurrency: bind at start-up once the detection state is managed; the hooks may run on any thread.
#pragma once

#include <optional>

#include "app/neighbours.h"
#include "audio/session/recording_neighbours.h"
#include "shell/shell.h"

namespace corvane::app {

void bind_meeting_detection(shell::Shell& shell, Neighbours& neighbours);
void unbind_meeting_detection();

// Detection's current view for the recording session; none without a detection state.
std::optional<audio::session::DetectionView> detection_view(shell::Shell& shell);
// The stop road's hooks: tracking ends (then the re-arm, in the background), and the re-arm flag is cleared.
void detection_recording_stopped();
void detection_clear_rearm();

}  // namespace corvane::app
