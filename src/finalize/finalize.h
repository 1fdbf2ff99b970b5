// Bringing the database in line with a meeting folder. A recording writes `metadata.json` and `transcripts.json`
// continuously; the meetings row written at its start lags behind, and a recording's transcript rows reach the
// database only through `finalize_meeting_from_folder`. It runs at every stop (`Core`), at launch for rows left
// 'recording' (`Core`, through `finalize_unless_live`), after the audio rebuild of an interrupted recording
// (`Relaunch`), when the interface saves a transcript (`WebviewSave`) and when it recovers lines the database
// lacks (`Recover`).
//
// Guards, for every source: a meeting the user just deleted (the session owner's deleted mark) is `Skipped`
// "recently_deleted" with nothing read or written; a folder whose metadata carries "deleted_at" (null included)
// is `Skipped` "tombstoned"; `Core` and `Relaunch` without a folder are `Skipped` "no_folder".
//
// Each writing path uses one pooled connection and one immediate transaction, so the rows of one finalisation
// appear all at once or not at all; a database error rolls back and is returned as its display text. After the
// commit, `Core` and `Relaunch` write the status they gave the row into the folder's `metadata.json` as "status"
// when the file is there and says otherwise (a failed write is a warning), so a folder never keeps saying
// "recording" for a meeting the database closed. An
// unreadable metadata file or transcript file never stops `Core` or `Relaunch`: the row is still written. A
// transcript file that exists but cannot be read never leaves the row 'completed' without its rows: it is written
// 'interrupted' (with a warning), and the next launch's rebuild of interrupted meetings reads the folder again. For
// `WebviewSave` an empty segment list keeps the stored rows (the repository's save never empties a transcript).
//
// Blocking: database work and folder reads run on the calling thread (run it on a worker, never on the runtime's
// async threads). Logging and analytics never fail the operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "finalize/folder_reading.h"
#include "database/bulk_write.h"
#include "database/pool.h"
#include "util/result.h"

namespace corvane::finalize {

// The folder of one meeting: `path` is read, `folder_path` (the stored form, relative to the recordings root
// when the folder lies under it) is written to the row.
struct MeetingFolder {
  std::filesystem::path path;
  std::string folder_path;
};

namespace source {
struct Core {
  std::string status;  // "completed", "interrupted" or "error"
};
struct Relaunch {};
struct WebviewSave {
  std::string title;
  std::vector<TranscriptSegment> segments;
  bool merge_with_disk = false;
};
struct Recover {
  std::vector<TranscriptSegment> segments;
};
}  // namespace source
using FinalizeSource = std::variant<source::Core, source::Relaunch, source::WebviewSave, source::Recover>;

namespace outcome {
struct Skipped {
  std::string reason;  // "recently_deleted", "tombstoned" or "no_folder"
  bool operator==(const Skipped&) const = default;
};
struct Finalized {
  std::string meeting_id;
  std::int64_t inserted = 0;
  bool operator==(const Finalized&) const = default;
};
struct Saved {
  std::string meeting_id;
  bool operator==(const Saved&) const = default;
};
struct Recovered {
  std::string meeting_id;
  std::int64_t inserted = 0;
  std::int64_t unproven = 0;
  bool operator==(const Recovered&) const = default;
};
}  // namespace outcome
using FinalizeOutcome = std::variant<outcome::Skipped, outcome::Finalized, outcome::Saved, outcome::Recovered>;

// What the operation asks of the rest of the process; the defaults are the process-wide session owner's deleted
// mark and a real 100 ms pause before a reader's retry. `checkpoint` Deferred keeps the writes' commits from
// checkpointing the WAL (database/bulk_write.h), for a caller that finalises many meetings and checkpoints once.
// `segments`, when set, gives `Core` and `Relaunch` the folder's segments instead of `read_segments` (a caller
// that read them ahead, on another thread, while the previous meeting was written).
struct FinalizeEnv {
  std::function<bool(const std::string& meeting_id)> was_deleted;
  RetryPause pause = sleep_pause;
  database::BulkWrite::Checkpoint checkpoint = database::BulkWrite::Checkpoint::AtCommit;
  std::function<util::Result<std::vector<TranscriptSegment>>(const std::filesystem::path& folder)> segments;
};
FinalizeEnv default_finalize_env();

util::Result<FinalizeOutcome> finalize_meeting_from_folder(FinalizeSource source, const database::Pool& pool,
                                                           const std::string& meeting_id,
                                                           const std::optional<MeetingFolder>& folder,
                                                           const FinalizeEnv& env = default_finalize_env());

// The stop sequence's step: `Core` with the status the stop decided ("completed" or "interrupted").
util::Result<FinalizeOutcome> finalize_at_stop(const database::Pool& pool, const std::string& meeting_id,
                                               const MeetingFolder& folder, const std::string& status,
                                               const FinalizeEnv& env = default_finalize_env());

// The launch reconcile's step for one row left 'recording'.
namespace step {
struct Finalized {
  bool operator==(const Finalized&) const = default;
};
struct MarkedInterrupted {
  bool operator==(const MarkedInterrupted&) const = default;
};
struct Skipped {
  std::string reason;
  bool operator==(const Skipped&) const = default;
};
}  // namespace step
using ReconcileStep = std::variant<step::Finalized, step::MarkedInterrupted, step::Skipped>;

using LiveTest = std::function<bool(const std::string& meeting_id)>;

// Skipped "live_session" without reading anything when `live` holds for the meeting; otherwise `Core` with
// `status`: a skipped finalisation passes its reason through, every other outcome is `Finalized`, an error is
// its text.
util::Result<ReconcileStep> finalize_unless_live(const database::Pool& pool, const std::string& meeting_id,
                                                 const MeetingFolder& folder, const std::string& status,
                                                 const LiveTest& live, const FinalizeEnv& env = default_finalize_env());

}  // namespace corvane::finalize
