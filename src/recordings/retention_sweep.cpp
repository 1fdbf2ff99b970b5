/*
 * Deletes old meetings, or just their audio, and reports what happened as counts. The confirmed
 * run and the launch run each load the preferences once, check consent, claim the transfer flag
 * and then call the same sweep. The sweep picks candidates by age, root and an existing folder,
 * and passes each one to the audio purge or the whole-meeting purge, which record their results in
 * one shared counts object. The ack is written only by the confirmed run, after the sweep has
 * returned its counts.
 */
#include "recordings/retention_sweep.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "audio/recordings_location/delete.h"
#include "audio/session/facade.h"
#include "audio/session/transfer_guard.h"
#include "database/meetings_repository.h"
#include "recordings/retention_candidates.h"
#include "recordings/retention_preview.h"
#include "recordings/retention_settings.h"
#include "recordings/telemetry.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_path.h"

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
namespace location = audio::recordings_location;
namespace session = audio::session;
constexpr std::string_view kLogTarget = "corvane::recordings::retention";

constexpr std::string_view kLabel = "retention";
constexpr std::string_view kTransferRefusal = "A recordings transfer is in progress. Try again in a moment.";
constexpr std::string_view kSettingsChanged =
    "Retention settings changed since the preview. Review the preview again.";
constexpr std::string_view kLaunchFailureCode = "launch_retention_sweep_failed";

// Removes the folder first and the rows second. Each call raises exactly one counter:
// meetings_removed at the end, or whole_meeting_failed at the first step that fails.
void purge_whole_meeting(const database::Pool& pool, const std::string& id, const fs::path& folder,
                         const fs::path& root, RetentionSweepCounts& counts) {
  auto fail = [&](const std::string& error) {
    ++counts.whole_meeting_failed;
    CZ_WARN("retention: whole-meeting purge failed for meeting {}: {}", id, util::redact_paths_in_text(error));
  };
  // The road of a user's delete: its summary run stops, and the id is marked deleted before the rows go, so
  // neither a finishing summary nor a later transcript save or finalisation writes the meeting back.
  if (location::cancel_summary(id)) CZ_INFO("Cancelled in-flight summary for deleted meeting {}", id);
  // A failure here returns before the rows are touched, so the meeting stays listed and a later
  // sweep can pick it up again.
  if (auto removed = location::remove_tree_checked(folder, root, false); !removed) return fail(removed.error());
  auto deleted = location::delete_meeting_marked(pool, id, std::nullopt, session::owner().cells());
  if (!deleted) return fail(fmt::format("failed to delete meeting row: {}", deleted.error()));
  // The delete itself worked but matched no row; this counts as a failure, so meetings_removed
  // holds only rows this sweep removed.
  if (!*deleted) return fail("meeting row not found or already deleted");
  ++counts.meetings_removed;
}

bool any_count(const RetentionSweepCounts& c) {
  return c.audio_purged || c.meetings_removed || c.audio_purge_failed || c.skipped_outside_root ||
         c.whole_meeting_failed || c.skipped_absent;
}

}  // namespace

util::Json retention_sweep_counts_json(const RetentionSweepCounts& c) {
  util::Json out = util::Json::object();
  out["audioPurgeFailed"] = c.audio_purge_failed;
  out["audioPurged"] = c.audio_purged;
  out["meetingsRemoved"] = c.meetings_removed;
  out["skippedAbsent"] = c.skipped_absent;
  out["skippedOutsideRoot"] = c.skipped_outside_root;
  out["wholeMeetingFailed"] = c.whole_meeting_failed;
  return out;
}

util::Result<RetentionSweepCounts> sweep_retention(const database::Pool& pool, const fs::path& root,
                                                   std::uint32_t days, config::RetentionMode mode,
                                                   bool recording_active, database::UtcInstant now) {
  // Comes before any query or file access, so a refused sweep has changed nothing.
  if (recording_active) return util::fail(std::string(RETENTION_RECORDING_REFUSAL));
  RetentionSweepCounts counts;
  struct stat st{};
  // The launch run has no root check of its own and relies on this one. Without it, a disconnected
  // volume would make each meeting's folder look absent.
  if (::stat(root.c_str(), &st) != 0) {
    CZ_WARN("retention sweep skipped: recordings_root not present (volume offline?): {}", util::redact_path(root));
    return counts;
  }
  const bool audio_only = mode == config::RetentionMode::AudioOnly;
  auto candidates = fetch_candidates(pool, audio_only);
  if (!candidates) return util::fail(candidates.error());
  // Both the list and the root set are read before the first deletion, so a database error here
  // leaves everything in place.
  auto under_root = meeting_id_set_under_root(pool, root);
  if (!under_root) return util::fail(under_root.error());

  for (const auto& c : *candidates) {
    // All rows are measured against the same now, so a long sweep does not shift the age limit
    // while it runs.
    if (!is_old_enough(c.created_at, days, now)) continue;
    if (!under_root->contains(c.id)) {
      ++counts.skipped_outside_root;
      continue;
    }
    std::optional<fs::path> folder;
    // The stored path is resolved against the root, as the database may hold it relative to the
    // root. A meeting without a stored folder leaves this empty and is counted as absent below.
    if (c.folder_path) folder = util::RawFolderPath{*c.folder_path}.resolve(root).path;
    // A link counts as present and is not followed; the guard refuses it later.
    if (!folder || ::lstat(folder->c_str(), &st) != 0) {
      ++counts.skipped_absent;
      CZ_WARN("retention: skipping meeting {} - its recordings folder is not observable: {}", c.id,
              location::folder_for_log(folder));
      continue;
    }
    // Neither branch returns a result: what happened to a meeting shows only in counts, and the
    // loop goes on to the next one.
    if (audio_only) {
      location::purge_audio_only_one(pool, c.id, folder, root, kLabel, counts);
    } else {
      purge_whole_meeting(pool, c.id, *folder, root, counts);
    }
  }
  return counts;
}

util::Result<RetentionSweepCounts> confirm_retention_sweep(shell::KvStores& stores, const database::Pool& pool,
                                                           bool confirm, std::string_view setting_key,
                                                           database::UtcInstant now) {
  if (!confirm) return util::fail("retention sweep requires explicit confirmation");
  // Days, mode, key and root all come from this one load, so a settings change during the sweep
  // cannot mix old and new values.
  const config::RecordingPreferences preferences = config::load_recording_preferences(stores);
  if (!preferences.audio_retention_days) return util::fail(std::string(RETENTION_NOT_ENABLED));
  const std::uint32_t days = *preferences.audio_retention_days;
  const std::string key = retention_setting_key(days, preferences.retention_mode);
  // If the preview showed 30:audio_only and the days were since set to 60, the key is now
  // 60:audio_only and the sweep is refused.
  if (key != setting_key) return util::fail(std::string(kSettingsChanged));
  const fs::path& root = preferences.recordings_root;
  if (auto present = ensure_retention_root_present(pool, root); !present) return util::fail(present.error());

  // Held in a local until the function returns, which keeps the flag claimed through the ack save
  // as well. The background-work check follows the claim, so it is made with the flag already
  // held.
  auto claim = session::TransferInProgressGuard::try_claim(session::TransferKind::Retention);
  if (!claim) return util::fail(std::string(kTransferRefusal));
  if (location::background_batch_work_running()) return util::fail(std::string(location::BACKGROUND_WORK_REFUSAL));

  auto counts = sweep_retention(pool, root, days, preferences.retention_mode,
                                session::recording_blocks_destructive_ops(), now);
  if (!counts) return counts;
  auto acked = config::update_recording_preferences(stores, [&key](config::RecordingPreferences p) {
    // Stores the key that was swept rather than one computed from p. If the settings changed
    // during the sweep, the ack does not match them and a new preview is needed.
    p.retention_ack = key;
    return p;
  });
  if (!acked) return util::fail(acked.error());
  return counts;
}

// Has no way to return an error, so each early exit is silent or logged. Exits before the attempt
// event send no event at all; after it, an outcome event follows on both paths.
void run_launch_retention_sweep(shell::KvStores& stores, const database::Pool& pool, database::UtcInstant now) {
  const config::RecordingPreferences preferences = config::load_recording_preferences(stores);
  if (!preferences.audio_retention_days) return;
  if (retention_needs_preview(preferences)) {
    CZ_INFO("retention: days/mode changed since last consent; waiting for the UI preview/confirm before sweeping");
    return;
  }
  // Claimed before the attempt is reported, so a deferred sweep does not show up as an attempt
  // without an outcome.
  auto claim = session::TransferInProgressGuard::try_claim(session::TransferKind::Retention);
  if (!claim) {
    CZ_INFO("retention: deferred launch sweep - a recordings transfer/delete is already in progress");
    return;
  }
  const std::uint32_t days = *preferences.audio_retention_days;
  const config::RetentionMode mode = preferences.retention_mode;
  emit_launch_retention_sweep_attempt(mode, days);
  // A steady clock keeps the duration independent of changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  const bool recording = session::recording_blocks_destructive_ops();

  auto counts = sweep_retention(pool, preferences.recordings_root, days, mode, recording, now);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Clamped before the cast: a count of -1 would otherwise turn into 18,446,744,073,709,551,615.
  const auto duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  if (!counts) {
    // The event carries zero counts and a fixed code; the error text goes to the log only, with
    // its paths redacted.
    emit_launch_retention_sweep_outcome(mode, days, false, {}, duration_ms, kLaunchFailureCode);
    CZ_WARN("retention: launch sweep skipped: {}", util::redact_paths_in_text(counts.error()));
    return;
  }
  // Skipped meetings do not spoil success: 3 absent folders and no failed purge still report true,
  // while a single failed purge reports false.
  const bool success = counts->audio_purge_failed == 0 && counts->whole_meeting_failed == 0;
  emit_launch_retention_sweep_outcome(mode, days, success, *counts, duration_ms, std::nullopt);
  if (any_count(*counts)) {
    CZ_INFO(
        "retention: launch sweep purged audio for {} meeting(s), removed {} meeting(s), {} incomplete audio purge(s) "
        "left for retry, {} skipped (audio outside current folder), {} whole-meeting purge failure(s)",
        counts->audio_purged, counts->meetings_removed, counts->audio_purge_failed, counts->skipped_outside_root,
        counts->whole_meeting_failed);
  }
}

}  // namespace corvane::recordings
