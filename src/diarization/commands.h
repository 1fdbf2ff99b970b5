// The interface's diarization run commands (area 14).
//
// run_diarization {meetingId, recordingStartDiarization?}: in order: a blank id fails "meetingId must not be
//   empty" (the id is used untrimmed afterwards); the settings switch unless the diarization was decided when the
//   recording started (diarization_switch.h); the app-data folder ("app data dir unavailable: {}"); the meeting's
//   folder ("failed to resolve meeting folder: {}", "no recording folder recorded for meeting {}"; a relative one
//   under the recordings root). From here on DIARIZATION_ACTIVE counts the call. A recordings transfer in progress
//   ends it at once with status cancelled, reason deferred. Then the meeting is registered for cancellation
//   ("diarization already running for meeting {}"), the batch run goes (no forced count, no words, no progress,
//   not pausable; diarization.json only under the recordings root) and the registration is cleared. A failed run
//   answers "diarization failed: {}" with the run's outermost message; unless it was cancelled it first emits
//   "diarization-degraded" with reason "diarization_failed". A finished run logs "diarization complete for {}: {}
//   speakers, {} rows assigned", sends its outcome signal and answers the execution summary
//   ({"status","reason","speakerCountBucket","assignedSegmentCountBucket"}). Every end reports the attempt to
//   analytics once.
// cancel_diarization {meetingId}: a blank id fails as above; sets the running call's cancel flag (logging
//   "diarization cancellation requested for {}") or does nothing; answers null.
// discard_staged_diarization_result_for_folder {meetingFolderPath}: drops what the recording of that folder (a
//   relative path under the recordings root) staged, stopping its precompute; answers whether there was anything.
//
// All are tasks; several meetings may be diarized at once, one run per meeting.
#pragma once

#include <functional>
#include <vector>

#include "diarization/traits.h"
#include "shell/dispatcher.h"

namespace corvane::diarization {

struct DiarizationCommandDeps {
  // Test seams handed to the run: the engine (the real one when empty) and a call after the row plans.
  EngineBuilder engine_builder;
  std::function<void()> after_planning;
};

// The subsystem number of the run commands and of the speaker review's entries (review_commands.h).
inline constexpr int DIARIZATION_COMMAND_AREA = 14;

std::vector<shell::CommandEntry> diarization_commands(DiarizationCommandDeps deps = {});

}  // namespace corvane::diarization
