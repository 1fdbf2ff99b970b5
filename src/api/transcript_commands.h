// The Meetings API's entries that change a saved meeting (area 12): `api_save_transcript`,
// `api_update_transcript_segments`, `api_update_transcript_speaker_segments`, `api_save_meeting_title`,
// `api_dismiss_interrupted_notice` and `api_recover_missing_transcripts`. Each is a task that needs the database
// state (refused with the dispatcher's "state not managed" text until it is registered), runs its blocking body
// (api/transcript_save.h, api/transcript_edit.h, api/meeting_edit.h) on the runtime's blocking pool and answers
// compact JSON. A missing or mistyped argument, or an `updates` element that does not read, is refused by the
// dispatcher before the body runs. The optional "authToken" of the save and the rename is only logged as given
// or not.
#pragma once

#include <vector>

#include "api/transcript_save.h"
#include "shell/dispatcher.h"

namespace corvane::api {

// `deps` reaches the save (live test, re-attribution, finalisation's environment) and the recovery (environment).
std::vector<shell::CommandEntry> transcript_commands(TranscriptSaveDeps deps = {});

}  // namespace corvane::api
