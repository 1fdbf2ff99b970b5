// What keeps an import's meeting folder and its rows consistent whatever ends the run.
//
// - `write_import_artifacts`: after the commit, `transcripts.json`, `transcripts.txt` and `metadata.json` of the
//   new folder, in this order; each failure is a warning and the next file is still written. `metadata.json` is
//   one sorted-key object written by the durable write under the folder's metadata lock; its `created_at` and
//   `completed_at` are the same UTC time ("+00:00").
// - `ImportFolderCleanupGuard`: armed as soon as the folder exists, disarmed right after the commit; released
//   while armed (an error, a cancel, an exception unwinding the run) it removes the folder through the guarded
//   delete in meeting-folder mode, so only a folder strictly inside the recordings root with a meeting-folder
//   name can go (the run's folder is always its own: creation is exclusive). A failure is a warning.
// - `cleanup_committed_import`: undoes a committed import that was cancelled afterwards: the meeting's summary
//   run cancelled, its id marked deleted in the session cells, its rows deleted, its folder removed (guarded); a
//   folder that cannot be removed is tombstoned and the clean-up still succeeds. A failed row delete stops it
//   with "Import cancel cleanup failed for meeting <id>: <e>", rows and folder kept.
// - `wait_after_import_commit`: the run's pause wait after the commit; a cancel there runs the clean-up and ends
//   with "Import cancelled" (or the clean-up's error).
//
// The summary area sits above the import: it installs the canceller (`install_import_summary_canceller`); until
// then no summary run is in flight. The clean-up and the file writes are blocking (database, file system).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/session/cells.h"
#include "database/pool.h"
#include "database/transcript_segment.h"
#include "import/batch_stages.h"
#include "shell/runtime.h"
#include "util/result.h"

namespace corvane::import {

inline constexpr std::string_view IMPORT_CANCELLED_TEXT = "Import cancelled";

// Cancels the meeting's running summary; true when one was running. Thread-safe.
using SummaryCanceller = std::function<bool(const std::string& meeting_id)>;
void install_import_summary_canceller(SummaryCanceller canceller);

void write_import_artifacts(const std::filesystem::path& folder, const std::string& meeting_id,
                            std::string_view title, std::string_view audio_file, double duration_seconds,
                            std::string_view source, const std::vector<database::TranscriptSegment>& segments);

class ImportFolderCleanupGuard {
 public:
  ImportFolderCleanupGuard(std::filesystem::path folder, std::filesystem::path recordings_root);
  ImportFolderCleanupGuard(ImportFolderCleanupGuard&& other) noexcept;
  ImportFolderCleanupGuard& operator=(ImportFolderCleanupGuard&&) = delete;
  ImportFolderCleanupGuard(const ImportFolderCleanupGuard&) = delete;
  ImportFolderCleanupGuard& operator=(const ImportFolderCleanupGuard&) = delete;
  ~ImportFolderCleanupGuard();

  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path root_;
  bool armed_ = true;
};

// The three ends of the clean-up's row delete.
struct CleanupDelete {
  enum class Kind { Deleted, AlreadyAbsent, Failed } kind = Kind::Deleted;
  std::string message;  // Failed: the database error's text
};
CleanupDelete classify_cleanup_delete(const util::Result<bool>& deleted);

bool is_import_cancelled_error(std::string_view error);

// A committed meeting of this run.
struct CommittedImport {
  database::Pool pool;
  audio::session::Cells* cells = nullptr;
  std::string meeting_id;
  std::filesystem::path folder;
  std::filesystem::path recordings_root;
  // The folder's removal; none is the guarded delete in meeting-folder mode (tests inject a failure).
  std::function<util::Status(const std::filesystem::path& folder, const std::filesystem::path& root)> remove_folder;
};

util::Status cleanup_committed_import(const CommittedImport& meeting);

// `run.wait()`; a cancel runs the clean-up on the blocking pool of `run.runtime`.
shell::Task<util::Status> wait_after_import_commit(const BatchRun& run, CommittedImport meeting);

}  // namespace corvane::import
