// The Meetings API's entries of the interface's command table (area 12): `api_get_meetings`, `api_get_meeting`,
// `api_search_transcripts`, `api_get_usage_stats`, and the meeting-folder commands `api_get_meeting_folder_path`,
// `api_get_meeting_audio_path`, `open_meeting_folder` and `api_get_meeting_degradation_rate` (api/meeting_folder.h,
// answering a bare text, null or number). Each is a task that needs the database state (refused with
// the dispatcher's "state not managed" text until the state is registered), runs its blocking body from
// api/api.h on the runtime's blocking pool, and answers the bare record or array as compact JSON. The optional
// "authToken" argument is accepted and ignored.
#pragma once

#include <vector>

#include "shell/dispatcher.h"

namespace corvane::api {

std::vector<shell::CommandEntry> api_commands();

}  // namespace corvane::api
