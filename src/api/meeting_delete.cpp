/*
 * Deletes one meeting or everything under the recordings root, using the session guards to keep
 * recordings and transfers out of the way. Each entry point first refuses or claims its guard,
 * then reads the root, then touches files and rows. A single delete removes the folder before the
 * rows, so a failed removal leaves the meeting listed. Delete-all picks one of two helpers by
 * mode, and both fill the same counter record, which `delete_all_report_json` renders.
 */
#include "api/meeting_delete.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "audio/recordings_location/delete.h"
#include "audio/recordings_location/retention.h"
#include "audio/session/facade.h"
#include "audio/session/transfer_guard.h"
#include "database/meetings_repository.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_guard.h"
#include "util/meeting_folder_path.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
namespace location = audio::recordings_location;
namespace session = audio::session;
constexpr std::string_view kLogTarget = "corvane::api::api";
// Named explicitly through `CZ_LOG_AT` for the skips of the audio-only pass, which are logged
// under the retention area instead of this file's usual target.
constexpr std::string_view kRetentionTarget = "corvane::audio::recordings_location::retention";

// Used by the single delete and by the whole-folder purge. A meeting without a running summary is
// normal and logs nothing.
void cancel_summary_of_deleted(const std::string& meeting_id) {
  if (location::cancel_summary(meeting_id)) CZ_INFO("Cancelled in-flight summary for deleted meeting {}", meeting_id);
}

std::string recording_refusal(std::string_view what) {
  return fmt::format("Cannot {} while a recording is in progress", what);
}

util::Result<DeleteAllReport> delete_whole_meetings(const database::Pool& pool, const fs::path& root) {
  // The root is passed as both target and boundary, because here the root itself is what gets
  // removed. The check comes before the purge, so a refusal leaves rows and folders alone.
  if (auto verified = util::verify_delete_target(root, root, true); !verified) {
    return util::fail("Refusing whole-folder delete: " + verified.error());
  }
  auto purge = location::purge_and_remove_whole_folder(pool, root, session::owner().cells(),
                                                       [](const std::vector<std::string>& ids) {
                                                         for (const auto& id : ids) cancel_summary_of_deleted(id);
                                                       });
  if (!purge) return util::fail(purge.error());
  DeleteAllReport report;
  // The purge returns lists of rows, and only their sizes go into the report. The audio counters
  // keep their initial values in this mode.
  report.meetings_removed = purge->rows.deleted.size();
  report.skipped_outside_root = purge->rows.skipped_outside_root;
  report.whole_meeting_failed = purge->rows.failed.size();
  report.skipped_absent = purge->skipped_absent;
  return report;
}

// The audio of every meeting under the root; the meetings, transcripts and metadata stay.
util::Result<DeleteAllReport> purge_all_audio_under_root(const database::Pool& pool, const fs::path& root) {
  DeleteAllReport counts;
  struct stat st{};
  // An absent root, such as an unplugged volume, ends the pass with an untouched report instead of
  // an error, before the database is queried.
  if (::stat(root.c_str(), &st) != 0) {
    CZ_LOG_AT(util::LogLevel::Warn, kRetentionTarget,
              "retention sweep skipped: recordings_root not present (volume offline?): {}", util::redact_path(root));
    return counts;
  }
  auto under = location::meeting_ids_under_root(pool, root);
  if (!under) return util::fail(under.error());
  const std::set<std::string, std::less<>> under_root(under->begin(), under->end());
  auto meetings = database::MeetingsRepository::get_meetings(pool);
  if (!meetings) return util::fail(fmt::format("failed to list meetings: {}", meetings.error()));

  for (const auto& m : *meetings) {
    // The walk covers all meetings, not just those under the root, so that the others can be
    // counted: with five meetings and three under the root, `skipped_outside_root` ends at 2.
    if (!under_root.contains(m.id)) {
      ++counts.skipped_outside_root;
      continue;
    }
    std::optional<fs::path> folder;
    if (m.folder_path) folder = util::RawFolderPath{*m.folder_path}.resolve(root).path;
    // A meeting with no stored path and one whose folder can't be examined are treated alike:
    // counted as absent and left out of the purge. `lstat` looks at the entry itself, so a
    // symbolic link counts as present even if its target is gone.
    if (!folder || ::lstat(folder->c_str(), &st) != 0) {
      ++counts.skipped_absent;
      CZ_LOG_AT(util::LogLevel::Warn, kRetentionTarget,
                     "delete-all audio-only: skipping meeting {} - its recordings folder is not observable: {}", m.id,
                     location::folder_for_log(folder));
      continue;
    }
    // The outcome goes into `counts` by reference and nothing is returned, so the loop carries on
    // to the next meeting whatever happened to this one.
    location::purge_audio_only_one(pool, m.id, folder, root, "delete-all audio-only", counts);
  }
  CZ_INFO("Delete-all (audio only) complete: purged audio for {} meeting(s) under {}, {} incomplete, {} skipped "
          "(outside root)",
          counts.audio_purged, util::redact_path(root), counts.audio_purge_failed, counts.skipped_outside_root);
  return counts;
}

}  // namespace

void install_summary_canceller(SummaryCanceller canceller) { location::install_summary_canceller(std::move(canceller)); }

util::Result<util::OrderedJson> delete_meeting(shell::KvStores& stores, const database::Pool& pool,
                                               const std::string& meeting_id, bool delete_files,
                                               bool auth_token_given) {
  // Both refusals come before the summary is cancelled, so a refused delete leaves a running
  // summary alone.
  if (session::recording_blocks_destructive_ops()) return util::fail(recording_refusal("delete a meeting's recording"));
  // Held until the rows are gone: a transfer copying the folder now would bring the meeting back in the new root.
  auto deleting = session::MeetingDeleteGuard::try_enter();
  if (!deleting) return util::fail(std::string(DELETE_DURING_TRANSFER_REFUSAL));
  CZ_INFO("api_delete_meeting called for meeting_id(native): {}, delete_files: {}, auth_token: {}", meeting_id,
          delete_files, auth_token_given);
  // The run is cancelled whatever happens next: a summary of a meeting the user is deleting is not wanted.
  cancel_summary_of_deleted(meeting_id);

  const fs::path root = config::get_recordings_root(stores);
  auto stored = database::MeetingsRepository::get_meeting_folder_path(pool, meeting_id);
  if (!stored) {
    // Without its folder known the meeting is kept whole: deleting only the rows would orphan the folder.
    CZ_WARN("Could not retrieve folder path for meeting {}: {}; keeping the row", meeting_id, stored.error());
    return util::fail(fmt::format("Failed to delete meeting: could not find its recording folder ({})", stored.error()));
  }
  std::optional<fs::path> folder;
  // The lookup can succeed and still hold no path. `folder` then stays empty, there are no files
  // to remove, and the rows are deleted all the same.
  if (*stored) {
    folder = util::RawFolderPath{**stored}.resolve(root).path;
    CZ_INFO("Retrieved folder path for meeting {}: {}", meeting_id, util::redact_path(*folder));
  }

  if (delete_files) {
    if (folder) {
      // Files go before rows. If removal fails, the row still points at the folder and the user
      // can try again; in the other order, a failure would leave a folder that no meeting refers
      // to.
      if (auto removed = location::remove_meeting_tree_for_explicit_delete(*folder, root); !removed) {
        CZ_WARN("Refusing/failed to delete folder {}: {}. Keeping the DB row so no files are orphaned.",
                util::redact_path(*folder), util::redact_paths_in_text(removed.error()));
        return util::fail("Failed to delete meeting recording folder: " + removed.error());
      }
      CZ_INFO("Successfully deleted folder: {}", util::redact_path(*folder));
    } else {
      CZ_INFO("No folder path found for meeting {}, skipping file deletion", meeting_id);
    }
  }

  // Set only when a known folder stays on disk, since that is the one the marked delete has to
  // tombstone. After file removal, or without a stored path, there is nothing to mark.
  const std::optional<fs::path> kept = delete_files ? std::nullopt : folder;
  auto deleted = location::delete_meeting_marked(pool, meeting_id, kept, session::owner().cells());
  if (!deleted) {
    CZ_ERROR("Error deleting meeting {}: {}", meeting_id, util::redact_paths_in_text(deleted.error()));
    return util::fail("Failed to delete meeting: " + deleted.error());
  }
  // Distinct from the error above: the delete ran but reported no meeting deleted, for example
  // because the id is unknown. The user gets a failure text instead of a false success.
  if (!*deleted) {
    CZ_WARN("Meeting not found or already deleted: {}", meeting_id);
    return util::fail("Meeting not found or could not be deleted: " + meeting_id);
  }
  CZ_INFO("Successfully deleted meeting {} from database", meeting_id);
  util::OrderedJson reply = util::OrderedJson::object();
  reply["status"] = "success";
  reply["message"] = "Meeting deleted successfully";
  return reply;
}

// The status is fixed, because a run that failed as a whole returns an error and never gets here.
// Partial failures show only in the counters.
util::OrderedJson delete_all_report_json(const DeleteAllReport& r) {
  util::OrderedJson out = util::OrderedJson::object();
  out["status"] = "success";
  out["deletedMeetings"] = r.meetings_removed;
  out["audioPurged"] = r.audio_purged;
  out["audioPurgeFailed"] = r.audio_purge_failed;
  out["skippedOutsideRoot"] = r.skipped_outside_root;
  out["wholeMeetingFailed"] = r.whole_meeting_failed;
  out["skippedAbsent"] = r.skipped_absent;
  return out;
}

util::Result<DeleteAllReport> delete_all_recordings(shell::KvStores& stores, const database::Pool& pool, bool confirm,
                                                    config::RetentionMode mode, bool auth_token_given) {
  const std::string refused_recording = recording_refusal("delete recordings");
  if (session::recording_blocks_destructive_ops()) return util::fail(refused_recording);
  const bool audio_only = mode == config::RetentionMode::AudioOnly;
  CZ_INFO("api_delete_all_recordings called: confirm={}, mode={}, auth_token: {}", confirm,
          audio_only ? "AudioOnly" : "WholeMeeting", auth_token_given);
  // Tested before the claim, so an unconfirmed call never takes the flag and cannot make a
  // transfer or another delete be refused.
  if (!confirm) return util::fail("Delete-all requires explicit confirmation");

  // Claimed before anything else is read, so no transfer, sweep or second delete can start in between.
  auto claim = session::TransferInProgressGuard::try_claim(session::TransferKind::DeleteAll);
  if (!claim) return util::fail("A recordings transfer is in progress. Try again in a moment.");
  // Asked once the flag is held. An early return from here on releases the claim with the local
  // variable.
  if (location::background_batch_work_running()) return util::fail(std::string(location::BACKGROUND_WORK_REFUSAL));
  // Asked a second time because a recording may have started between the first check and the
  // claim. The first check only gives a quick answer; this one counts.
  if (session::recording_blocks_destructive_ops()) return util::fail(refused_recording);

  const fs::path root = config::get_recordings_root(stores);
  // `claim` lives until the chosen helper has returned, so the flag covers the whole deletion. It
  // has to stay a named local: a temporary would release it at once.
  return audio_only ? purge_all_audio_under_root(pool, root) : delete_whole_meetings(pool, root);
}

}  // namespace corvane::api
