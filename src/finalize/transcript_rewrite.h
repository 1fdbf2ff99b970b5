// The transcript files of a meeting folder brought back in line with the meeting's rows. A recording whose disk
// filled keeps segments the page showed only in memory; the stop puts them into the database, and the folder's
// `transcripts.json` stays behind until the volume has room again. `write_transcripts_from_rows` then writes
// both transcript files again: the file's own segments, with every row the file lacks added (by sequence id) under
// the live listener's id "seg_<sequence id>", ordered by sequence id.
//
// Nothing is written when the file already holds every sequenced row, or when it exists but cannot be read (the
// launch's rebuild keeps such a meeting 'interrupted' and reads it again). Errors: the database's text, or
// "Failed to write transcripts.json: <e>"; a failed `transcripts.txt` is only a warning.
//
// Blocking (database and folder): call it off the task runtime.
#pragma once

#include <filesystem>
#include <string>

#include "database/pool.h"
#include "util/result.h"

namespace corvane::finalize {

// Whether anything was written: true when the files were rewritten, false when they were already in step.
util::Result<bool> write_transcripts_from_rows(const database::Pool& pool, const std::string& meeting_id,
                                               const std::filesystem::path& folder);

}  // namespace corvane::finalize
