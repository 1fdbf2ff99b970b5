// The meeting folder's copy of what a meeting's row holds after a retranscription or a rename, when its files
// could not be written (a full disk, mostly) while the row was changed.
//
// The row is the record, and every screen, export and search reads it; but a later rebuild from the folder would
// bring the old transcript or title back. So the change is said as saved with the reason the folder's copy is
// not (`folder_copy_unwritten`), and the row's `folder_copy_stale` names what is still to be written:
// {"meeting_name": <when it failed>} for a rename, {"transcript": {"at", "provider"}} for a retranscription's
// `transcripts.json`, `transcripts.txt` and its entries in `metadata.json`. The database write has just
// succeeded where the folder's did not, so the mark lives there.
//
// `rewrite_stale_folder_copy` writes those files again from the row as it is then (the rows, the title and
// creation time) and clears the mark only when every one was written and the mark is still the one it read, so
// a failure marked meanwhile is kept. It runs after the next successful folder write of the same meeting (a
// rename or a retranscription: the disk has room again) and, for every marked meeting, at each launch
// (`rewrite_stale_folder_copies`).
//
// Blocking (database and file I/O, the folder's metadata lock); any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::audio::common {

// Why a folder write failed, in a person's words: "the disk is full" (no space left), else the system's own
// description ("permission denied"), else "its files could not be read or written".
std::string folder_write_cause(std::string_view error);

// "Saved; the meeting folder's copy could not be written: " and the cause.
std::string folder_copy_unwritten(std::string_view error);

// Adds a part to the meeting's mark (a part already there takes the new value).
util::Status mark_title_stale(const database::Pool& pool, const std::string& meeting_id);
util::Status mark_transcript_stale(const database::Pool& pool, const std::string& meeting_id,
                                   std::string_view provider, std::string_view retranscribed_at);

// The keys a retranscription sets in an existing `metadata.json` object: "retranscribed_at",
// "retranscribed_with_provider", "status" "completed", "transcript_file" "transcripts.json"; "transcript_gaps"
// removed (they were the old transcript's).
void set_retranscription_keys(util::Json& object, std::string_view provider, std::string_view retranscribed_at);

// Writes what the meeting's mark names into `folder` from the row; nothing without a mark. Errors: the first
// failed write (the mark kept), or the database's text.
util::Status rewrite_stale_folder_copy(const database::Pool& pool, const std::filesystem::path& folder,
                                       const std::string& meeting_id);

// The same for every marked meeting whose folder lies under `recordings_root`; failures are logged and their
// marks kept for the next launch.
void rewrite_stale_folder_copies(const database::Pool& pool, const std::filesystem::path& recordings_root);

}  // namespace corvane::audio::common
