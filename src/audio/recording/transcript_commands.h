// The interface's transcript commands:
//
// - `read_saved_transcripts` (folderPath): the live form of a meeting folder's saved `transcripts.json` (an empty
//   array without the file). Only a meeting folder is read: one inside the recordings root, or one that a meeting
//   row names (a folder left in a former root), both judged on the canonical path. Errors: "Failed to read
//   transcripts.json from {path}: {e}", with "not a meeting folder" as {e} for any other path.
// - `get_transcript_history`: the live segments of the running recording; an empty array until the recording
//   manager is held by the session.
//
// Blocking (file and database reads); the commands run as tasks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "database/pool.h"
#include "shell/dispatcher.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::audio::recording {

util::Result<util::OrderedJson> read_saved_transcripts(const database::Pool& pool,
                                                       const std::filesystem::path& recordings_root,
                                                       const std::string& folder_path);

std::vector<shell::CommandEntry> transcript_commands();

}  // namespace corvane::audio::recording
