// The launch repair of meeting rows left 'recording' by a process that was killed, crashed or lost power.
// `reconcile_recording_rows_at_launch` runs once per launch inside the database start-up, which waits for it:
//
//   1. each of the 20 newest rows still 'recording' is finalised from its folder (`Core` with the status the
//      folder's metadata gives, "interrupted" without metadata), or, when its folder is gone, is not a folder or
//      its stored path is refused (".." or outside the recordings root), marked 'interrupted';
//   2. the counts are logged as "ReconcileReport { finalized: 2, marked_interrupted: 1, skipped: 0 }";
//   3. the automatic titles of interrupted meetings become readable ("New Meeting · 9:07 AM"), never
//      overwriting a title edited meanwhile;
//   4. the audio rebuild of interrupted meetings (rebuild.h) starts on a thread of its own with a copy of the
//      pool; `stop_launch_rebuilds` (the exit sequence) stops it, so no ffmpeg child outlives a quit and the next
//      launch renders what was left afresh.
//
// Nothing happens at all when the feature flag `core_finalize` resolves to false or when the rows cannot be
// listed. A row held by the running recording is never touched. Every failure of one row (unreadable metadata, a
// database error) is logged, counted as skipped, and leaves the row 'recording' for the next launch.
//
// Blocking; runs on the start-up thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "finalize/finalize.h"
#include "database/pool.h"
#include "util/result.h"

namespace corvane::finalize {

inline constexpr std::size_t RECONCILE_LIMIT = 20;

struct ReconcileCandidate {
  std::string id;
  std::optional<MeetingFolder> folder;  // absent: no stored folder_path, or it was refused
  std::optional<std::string> refused;   // why the stored folder_path was refused
};

struct ReconcileReport {
  std::size_t finalized = 0;
  std::size_t marked_interrupted = 0;
  std::size_t skipped = 0;
  bool operator==(const ReconcileReport&) const = default;
};
// "ReconcileReport { finalized: 2, marked_interrupted: 1, skipped: 0 }"
std::string debug_text(const ReconcileReport& report);

// The candidate of one listed row: a stored path is resolved for reading under the recordings root.
ReconcileCandidate candidate_for(const std::filesystem::path& recordings_root, std::string id,
                                 const std::optional<std::string>& stored_folder_path);

util::Result<ReconcileStep> reconcile_one(const database::Pool& pool, const ReconcileCandidate& candidate, const LiveTest& live,
                                          const FinalizeEnv& env = default_finalize_env());
// The first RECONCILE_LIMIT candidates in order, one after the other; the next candidate's transcript file is read
// on a thread of its own while the current one is written, and the WAL is checkpointed once after the last.
ReconcileReport reconcile_unfinished_folders(const database::Pool& pool, const std::vector<ReconcileCandidate>& candidates,
                                             const LiveTest& live, const FinalizeEnv& env = default_finalize_env());

void backfill_default_titles(const database::Pool& pool);

struct ReconcileOptions {
  LiveTest live;  // empty: the process-wide `live_session_holds`
  FinalizeEnv env = default_finalize_env();
  // Starts the audio rebuild; empty: a stoppable thread running `rebuild_interrupted_audio` that logs its report.
  std::function<void(const database::Pool&, const std::filesystem::path& root)> start_rebuild;
};

ReconcileReport reconcile_recording_rows_at_launch(const database::Pool& pool, const std::filesystem::path& recordings_root,
                                                   const ReconcileOptions& options = {});

// Stops the launch rebuilds this process started: no further meeting is taken up, their ffmpeg children are
// killed (within about 50 ms), and the call waits up to `limit` for their threads to end. Answers whether all of
// them ended in time (a thread still in a database step is left to finish on its own). Any thread; a rebuild that
// already ended counts as stopped.
bool stop_launch_rebuilds(std::chrono::milliseconds limit);

}  // namespace corvane::finalize
