// Three small changes to a saved meeting, the bodies of `api_save_meeting_title`, `api_dismiss_interrupted_notice`
// and `api_recover_missing_transcripts`. No event is sent. None of them looks at the recording state; they run
// during a recording too.
//
// - The title goes through the one rename road (audio/common/meeting_rename.h): cleaned by `clean_meeting_name`
//   (an empty one stays empty), stored with `updated_at` in one transaction, then written to the folder's
//   `metadata.json` as "meeting_name" (a failed write is said in the answer, meeting_rename.h). Errors: "No
//   meeting found with id <id>"; "Failed to update meeting: <e>" (a blank id: "encountered unexpected or invalid
//   data: meeting_id cannot be empty").
// - The notice's dismissal is stamped once, by one statement: a second call keeps the first time and still
//   succeeds; a meeting that was never interrupted is stamped all the same. Errors: "No meeting found with id
//   <id>"; "Failed to dismiss the interrupted notice: <e>".
// - Recovery hands the interface's copy to finalisation (`Recover`), which inserts, in one transaction, the lines
//   the stored rows provably lack, and counts those it cannot judge. A meeting deleted in this run is skipped:
//   nothing inserted, every item counted unproven. Errors: "Invalid transcript data format: <e>. Please check the
//   data structure." (before any database work); "Failed to recover missing transcripts: <e>".
//
// Blocking: run on a worker. No state of their own; any number may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.h"
#include "finalize/finalize.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::api {

// {"message":"Meeting title saved successfully"}, and "folderCopyUnwritten" with the words of a row saved whose
// folder's metadata.json could not be written ("Saved; the meeting folder's copy could not be written: ...").
struct TitleSaved {
  std::optional<std::string> folder_copy_unwritten;
};
util::OrderedJson to_json(const TitleSaved&);

util::Result<TitleSaved> save_meeting_title(const database::Pool& pool, const std::filesystem::path& recordings_root,
                                            const std::string& meeting_id, const std::string& title,
                                            bool auth_token_given);

util::Status dismiss_interrupted_notice(const database::Pool& pool, const std::string& meeting_id);

// {"inserted":I,"unproven":U}
struct RecoveryCounts {
  std::uint64_t inserted = 0;
  std::uint64_t unproven = 0;
  bool operator==(const RecoveryCounts&) const = default;
};
util::OrderedJson to_json(const RecoveryCounts& counts);

util::Result<RecoveryCounts> recover_missing_transcripts(
    const database::Pool& pool, const std::string& meeting_id, const std::vector<util::OrderedJson>& transcripts,
    const finalize::FinalizeEnv& env = finalize::default_finalize_env());

}  // namespace corvane::api
