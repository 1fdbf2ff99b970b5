// Guarded deletion of meeting folders and of the meetings that own them.
//
// Every recursive delete that can destroy recordings passes `util::verify_delete_target` (util/meeting_folder_guard.h)
// and is then carried out beneath the verified folder without following links (util/tree_removal.h). Around the
// guard this unit holds: the guarded removal (`remove_tree_checked`), the removal of one meeting's folder on an
// explicit user request (also outside the current root, then only a folder with the meeting-folder name), the
// listing of the meetings whose folders lie under the root, the tombstone of a folder that outlives its meeting,
// the marked row delete (`delete_meeting_marked`, shared by the interface's and the gateway's meeting delete) and
// the whole-folder purge behind deleting all recordings.
//
// Errors are texts: the guard's refusals, "remove_dir_all(<path>) failed: <os error>", "failed to list meetings:
// <db error>", "could not mark the kept recording folder deleted: <e>", the purge's root texts. Everything is
// blocking (file system, database, the metadata writer's retries): run it on the blocking pool. No state of its
// own; the deleted marks live in the session owner's cells.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/session/cells.h"
#include "database/pool.h"
#include "util/result.h"

namespace corvane::audio::recordings_location {

// True when `path` is absolute, `root` is not empty, no component of `path` is "..", and `path` lies strictly
// below `root`, compared by components as written (no links resolved).
bool is_within_root(const std::filesystem::path& path, const std::filesystem::path& root);

// Guards the target and removes its tree (a missing target is success, logged). whole_folder: the root itself.
util::Status remove_tree_checked(const std::filesystem::path& target, const std::filesystem::path& root,
                                 bool whole_folder);

// A folder under the root goes through `remove_tree_checked`; one outside it (an absolute stored path) is guarded
// against its own parent, so only a meeting-folder name that is no link is removed. Missing: success.
util::Status remove_meeting_tree_for_explicit_delete(const std::filesystem::path& folder,
                                                     const std::filesystem::path& root);

// (meeting id, resolved folder) of every meeting whose stored folder lies under the root, newest first.
using MeetingDir = std::pair<std::string, std::filesystem::path>;
util::Result<std::vector<MeetingDir>> meetings_under_root_with_dirs(const database::Pool& pool,
                                                                    const std::filesystem::path& root);
util::Result<std::vector<std::string>> meeting_ids_under_root(const database::Pool& pool,
                                                              const std::filesystem::path& root);

// Writes the tombstone into a folder that still exists; false when it is gone or the write failed (logged).
bool tombstone_if_still_present(const std::filesystem::path& folder);

// Deletes a meeting's rows so nothing brings it back: marks the id deleted, tombstones the kept folder first (a
// failure unmarks and answers "could not mark the kept recording folder deleted: <e>"), deletes the rows (a
// database error unmarks), and clears the tombstone again only when it wrote it (a "deleted_at" already there
// is kept) and the rows could not be deleted. True when the row existed; false when none did (a concurrent
// delete took it), which keeps the mark and the tombstone.
util::Result<bool> delete_meeting_marked(const database::Pool& pool, const std::string& meeting_id,
                                         const std::optional<std::filesystem::path>& kept_folder,
                                         session::Cells& cells);

// The row purge of the meetings under the root.
struct PurgeRowsOutcome {
  std::vector<std::string> deleted;
  std::vector<std::string> failed;
  std::uint64_t skipped_outside_root = 0;
};

// Over all rows, newest first: an id outside the root is counted, one in `absent` is left alone, every other is
// marked deleted and its rows deleted (a failure is logged and listed).
util::Result<PurgeRowsOutcome> purge_meeting_rows_under_root(const database::Pool& pool,
                                                             const std::filesystem::path& root,
                                                             const std::vector<std::string>& absent,
                                                             session::Cells& cells);

struct WholeFolderPurge {
  PurgeRowsOutcome rows;
  std::uint64_t skipped_absent = 0;  // meetings under the root whose folder could not be inspected
};

// Deletes every meeting under the root and then its files: the whole root in one removal when every meeting under
// it lost its row, else the deleted meetings' folders one by one (survivors are tombstoned). Refuses, changing
// nothing, with the guard's text or, when the root cannot be inspected while meetings lie under it, "The
// recordings folder is not available (offline or moved). Nothing was deleted." / "Cannot access the recordings
// folder (<e>). Nothing was deleted.". `before_delete` gets the ids under the root once the root has passed
// those checks, before any row goes (the command cancels their summaries there).
util::Result<WholeFolderPurge> purge_and_remove_whole_folder(
    const database::Pool& pool, const std::filesystem::path& root, session::Cells& cells,
    const std::function<void(const std::vector<std::string>&)>& before_delete = {});

// Stops the in-flight summary run of a meeting being deleted or purged; true when one was running. The summary
// area's canceller is bound at start-up; until then no run is ever in flight. Thread-safe.
using SummaryCanceller = std::function<bool(const std::string& meeting_id)>;
void install_summary_canceller(SummaryCanceller canceller);
bool cancel_summary(const std::string& meeting_id);

// Test seam: called with the target after the guard passed and before the removal starts.
void set_after_guard_hook_for_test(std::function<void(const std::filesystem::path&)> hook);

}  // namespace corvane::audio::recordings_location
