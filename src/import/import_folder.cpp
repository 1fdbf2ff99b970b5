/*
 * Writes the files of a finished import and takes an import back when it fails or is cancelled.
 * The commit divides the two ways back: before it, an armed `ImportFolderCleanupGuard` removes the
 * folder on destruction; after it, `wait_after_import_commit` runs `cleanup_committed_import`,
 * which also deletes the rows. Both use the same guarded folder removal by default. The summary
 * canceller is the one piece of shared state and is kept under a mutex.
 */
#include "import/import_folder.h"

#include <sys/stat.h>

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "audio/common/meeting_metadata_lock.h"
#include "audio/recording/transcript_files.h"
#include "audio/recordings_location/delete.h"
#include "database/meetings_repository.h"
#include "util/durable_write.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/time_format.h"

namespace corvane::import {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::import::import_folder";

std::mutex g_canceller_mutex;
SummaryCanceller g_canceller;

// The function is copied under the lock and called after its release, so a slow canceller does not
// block an install, and one that installs another does not deadlock. With none installed this does
// nothing.
void cancel_summary(const std::string& meeting_id) {
  SummaryCanceller canceller;
  {
    std::lock_guard lock(g_canceller_mutex);
    canceller = g_canceller;
  }
  if (canceller) canceller(meeting_id);
}

// `lstat` looks at the entry itself, so a symbolic link whose target is gone still counts as
// present. Any `lstat` failure reads as absent.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

util::Status remove_guarded(const fs::path& folder, const fs::path& root) {
  return audio::recordings_location::remove_tree_checked(folder, root, false);
}

}  // namespace

void install_import_summary_canceller(SummaryCanceller canceller) {
  std::lock_guard lock(g_canceller_mutex);
  g_canceller = std::move(canceller);
}

void write_import_artifacts(const fs::path& folder, const std::string& meeting_id, std::string_view title,
                            std::string_view audio_file, double duration_seconds, std::string_view source,
                            const std::vector<database::TranscriptSegment>& segments) {
  if (auto written = audio::recording::write_transcripts_json(folder, segments); !written)
    CZ_WARN("Failed to write transcripts.json: {}", util::redact_paths_in_text(written.error()));
  if (auto written = audio::recording::write_transcripts_txt(folder, title, util::rfc3339(util::now_utc()), segments);
      !written)
    CZ_WARN("Failed to write transcripts.txt: {}", util::redact_paths_in_text(written.error()));

  const std::string created_at = util::rfc3339(util::now_utc());
  util::Json metadata = util::Json::object();
  metadata["audio_file"] = std::string(audio_file);
  metadata["completed_at"] = created_at;
  metadata["created_at"] = created_at;
  // JSON has no form for NaN or infinity, so such a duration is stored as null; 12.5 stays 12.5.
  metadata["duration_seconds"] = std::isfinite(duration_seconds) ? util::Json(duration_seconds) : util::Json(nullptr);
  metadata["meeting_id"] = meeting_id;
  metadata["meeting_name"] = std::string(title);
  metadata["source"] = std::string(source);
  metadata["status"] = "completed";
  metadata["transcript_file"] = std::string(audio::recording::TRANSCRIPTS_JSON);
  metadata["version"] = "1.0";
  const fs::path target = folder / audio::common::METADATA_FILE_NAME;
  auto written = audio::common::with_meeting_metadata_lock(folder, [&] {
    return util::durable_atomic_write_retrying(target, audio::common::METADATA_TEMP_NAME, util::to_pretty(metadata));
  });
  if (!written) {
    CZ_WARN("Failed to write metadata.json: {}", util::redact_paths_in_text(written.error()));
    return;
  }
  CZ_INFO("Wrote metadata.json to {}", util::redact_path(target));
}

ImportFolderCleanupGuard::ImportFolderCleanupGuard(fs::path folder, fs::path recordings_root)
    : folder_(std::move(folder)), root_(std::move(recordings_root)) {}

// Moving a bool leaves the source unchanged, so the source is disarmed explicitly. Exactly one of
// the two guards then carries the duty to remove the folder, and moving a disarmed guard gives a
// disarmed one.
ImportFolderCleanupGuard::ImportFolderCleanupGuard(ImportFolderCleanupGuard&& other) noexcept
    : folder_(std::move(other.folder_)), root_(std::move(other.root_)), armed_(other.armed_) {
  other.armed_ = false;
}

ImportFolderCleanupGuard::~ImportFolderCleanupGuard() {
  // A folder that is already gone needs no removal and no warning.
  if (!armed_ || !exists_no_follow(folder_)) return;
  try {
    if (auto removed = remove_guarded(folder_, root_); !removed)
      CZ_WARN("Failed to clean up orphaned import folder {}: {}", util::redact_path(folder_),
              util::redact_paths_in_text(removed.error()));
  } catch (...) {
    // A destructor that runs while an exception unwinds must not throw again.
  }
}

// An error gives Failed with its text, true gives Deleted, and false, meaning no such meeting,
// gives AlreadyAbsent.
CleanupDelete classify_cleanup_delete(const util::Result<bool>& deleted) {
  if (!deleted) return {CleanupDelete::Kind::Failed, deleted.error()};
  return {*deleted ? CleanupDelete::Kind::Deleted : CleanupDelete::Kind::AlreadyAbsent, {}};
}

// Cancellation is recognised by its exact text, so the run's wait must fail with precisely
// `IMPORT_CANCELLED_TEXT` for the clean-up to start.
bool is_import_cancelled_error(std::string_view error) { return error == IMPORT_CANCELLED_TEXT; }

// The order matters: the summary is cancelled and the id marked before the rows go, and the folder
// goes last, so a failed row delete returns while the files still exist.
util::Status cleanup_committed_import(const CommittedImport& meeting) {
  const std::string& id = meeting.meeting_id;
  cancel_summary(id);
  if (meeting.cells) meeting.cells->mark_deleted(id);
  const auto outcome = classify_cleanup_delete(database::MeetingsRepository::delete_meeting(meeting.pool, id));
  switch (outcome.kind) {
    case CleanupDelete::Kind::Deleted:
      break;
    case CleanupDelete::Kind::AlreadyAbsent:
      CZ_INFO("Import cancel cleanup: meeting {} was already deleted; treating as done", id);
      break;
    case CleanupDelete::Kind::Failed:
      return util::fail(fmt::format("Import cancel cleanup failed for meeting {}: {}", id, outcome.message));
  }
  auto removed = meeting.remove_folder ? meeting.remove_folder(meeting.folder, meeting.recordings_root)
                                       : remove_guarded(meeting.folder, meeting.recordings_root);
  // A removal error matters only while the folder is still there; if it has vanished meanwhile,
  // the clean-up counts as complete.
  if (!removed && exists_no_follow(meeting.folder)) {
    CZ_WARN("Import: cancelled meeting {} but failed to remove folder {}: {}", id, util::redact_path(meeting.folder),
            util::redact_paths_in_text(removed.error()));
    audio::recordings_location::tombstone_if_still_present(meeting.folder);
  }
  return util::ok();
}

// `run` is a reference and must outlive the task; `meeting` is the coroutine's own copy.
shell::Task<util::Status> wait_after_import_commit(const BatchRun& run, CommittedImport meeting) {
  auto waited = co_await run.wait();
  if (waited) co_return util::ok();
  // Errors other than a cancel pass through unchanged, and the committed meeting is kept.
  if (!is_import_cancelled_error(waited.error())) co_return waited;
  // The job gets its own copy of `meeting`, but `cells` inside it is a raw pointer, so the session
  // cells must live until the job has finished.
  auto work = [meeting] { return cleanup_committed_import(meeting); };
  auto cleaned = co_await run.runtime->spawn_blocking(std::move(work));
  // A failed clean-up replaces the cancel text, so `is_import_cancelled_error` is false for it and
  // the caller sees a real error.
  if (!cleaned) co_return cleaned;
  co_return util::fail(std::string(IMPORT_CANCELLED_TEXT));
}

}  // namespace corvane::import
