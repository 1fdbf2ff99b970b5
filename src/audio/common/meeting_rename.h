// Renaming a saved meeting, the one road of the interface's rename (`api_save_meeting_title`) and the gateway's
// (PATCH /v1/meetings/:id): the title is made fit to keep with `clean_meeting_name` (control characters dropped,
// at most 500 characters), stored in the row with `updated_at`, and then written as "meeting_name" into the
// folder's `metadata.json`, so the folder names the meeting as the database does and nothing rebuilt from the
// folder later brings the old name back.
//
// The metadata step runs only when the row names a folder under the recordings root that holds `metadata.json`
// (nothing is created); it takes the file's metadata lock. The row is the record: a failed metadata write is a
// warning and the rename still succeeds, but it is said beside the answer (`folder_copy_unwritten`, "Saved; the
// meeting folder's copy could not be written: the disk is full") and the meeting is marked, so the title is
// written there again at the next successful write or launch (folder_copy.h). A write that succeeds also writes
// what an earlier failure left marked.
//
// Blocking (database and file I/O). Errors are the database's texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "util/result.h"

namespace corvane::audio::common {

struct Renamed {
  bool renamed = false;  // false: no meeting has this id
  std::optional<std::string> folder_copy_unwritten;
};

util::Result<Renamed> rename_meeting(const database::Pool& pool, const std::filesystem::path& recordings_root,
                                  const std::string& meeting_id, std::string_view title);

}  // namespace corvane::audio::common
