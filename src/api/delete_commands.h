// The Meetings API's delete entries of the interface's command table (area 12): `api_delete_meeting`
// ("meetingId", "deleteFiles", "authToken") and `api_delete_all_recordings` ("confirm", "mode" — "audio_only" or
// "whole_meeting", absent or null meaning the latter — and "authToken"). Each is a task that needs the database
// state, runs its body from api/meeting_delete.h on the blocking pool and answers compact JSON or the body's
// error text. A missing or mistyped argument, or another mode, is refused before the body runs.
#pragma once

#include <vector>

#include "shell/dispatcher.h"

namespace corvane::api {

std::vector<shell::CommandEntry> delete_commands();

}  // namespace corvane::api
