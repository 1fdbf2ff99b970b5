// Connects product analytics to the rest of the process: best-effort events run on the shell's runtime; the
// usage events of the lower areas (finalisation, gateway, recordings, summaries, the recording session) and the
// Whisper engine's acceleration report go to its fire-and-forget sender; a recording's stop reports the meeting's
// end through it, reading the transcription and summary models from the database. Nothing is sent until the
// interface switches analytics on and identifies the user (analytics/commands.h).
#pragma once

#include <functional>

#include "audio/session/stop/stop_road.h"
#include "shell/shell.h"

namespace corvane::app {

void bind_product_analytics(shell::Shell& shell);
// Puts the log-only defaults back (end of a run, tests).
void unbind_product_analytics();

// The stop road's meeting-ended report.
std::function<void(shell::Shell&, audio::session::MeetingEndedMetrics)> meeting_ended_reporter();

}  // namespace corvane::app
