/*
 * Works out which meetings the stored settings would purge at a given instant and renders them as
 * JSON. The store overload loads the preferences and passes them to the main one, which checks the
 * root, fetches the candidates, filters them by age and then by the root set, and hands what is
 * left to the response builder. The first step that fails ends the preview with its error, so a
 * caller gets a full list or none.
 */
#include "recordings/retention_preview.h"

#include "recordings/retention_candidates.h"
#include "recordings/retention_settings.h"

namespace corvane::recordings {

util::Json retention_preview_response(std::uint32_t days, config::RetentionMode mode,
                                      const std::vector<PreviewMeeting>& meetings,
                                      std::uint64_t skipped_outside_root) {
  util::Json listed = util::Json::array();
  std::uint64_t untranscribed = 0;
  for (const auto& m : meetings) {
    if (!m.has_transcript_or_summary) ++untranscribed;
    listed.push_back({{"createdAt", database::format_rfc3339_utc(m.created_at)},
                      {"hasTranscriptOrSummary", m.has_transcript_or_summary},
                      {"id", m.id},
                      {"title", m.title}});
  }
  util::Json out = util::Json::object();
  // Covers the listed meetings only: with 5 old enough and 2 of them outside the root, count is 3
  // and skippedOutsideRootCount is 2.
  out["count"] = meetings.size();
  out["days"] = days;
  out["meetings"] = std::move(listed);
  out["mode"] = config::retention_mode_name(mode);
  // Built by the same function the confirmation compares with, so both sides agree on the exact
  // text.
  out["settingKey"] = retention_setting_key(days, mode);
  out["skippedOutsideRootCount"] = skipped_outside_root;
  out["untranscribedCount"] = untranscribed;
  return out;
}

util::Result<util::Json> compute_retention_preview(const config::RecordingPreferences& preferences,
                                                   const database::Pool& pool, database::UtcInstant now) {
  if (!preferences.audio_retention_days) return util::fail(std::string(RETENTION_NOT_ENABLED));
  const std::uint32_t days = *preferences.audio_retention_days;
  const config::RetentionMode mode = preferences.retention_mode;
  const auto& root = preferences.recordings_root;
  if (auto present = ensure_retention_root_present(pool, root); !present) return util::fail(present.error());

  auto candidates = fetch_candidates(pool, mode == config::RetentionMode::AudioOnly);
  if (!candidates) return util::fail(candidates.error());
  auto under_root = meeting_id_set_under_root(pool, root);
  if (!under_root) return util::fail(under_root.error());

  // One connection for the per-meeting counts: thousands of listed meetings are common.
  auto conn = pool.acquire();
  if (!conn) return util::fail(conn.error().text());
  std::vector<PreviewMeeting> listed;
  std::uint64_t skipped_outside_root = 0;
  for (auto& c : *candidates) {
    // Age comes before the root test; otherwise the skipped count would include meetings that are
    // too young to be purged at all.
    if (!is_old_enough(c.created_at, days, now)) continue;
    if (!under_root->contains(c.id)) {
      ++skipped_outside_root;
      continue;
    }
    auto has_text = meeting_has_transcript_or_summary(conn->get(), c.id);
    if (!has_text) return util::fail(has_text.error());
    // Moves the id and title out of the candidate, so the text lookup that needs the id has to
    // come first.
    listed.push_back(PreviewMeeting{std::move(c.id), std::move(c.title), c.created_at, *has_text});
  }
  return retention_preview_response(days, mode, listed, skipped_outside_root);
}

util::Result<util::Json> compute_retention_preview(shell::KvStores& stores, const database::Pool& pool,
                                                   database::UtcInstant now) {
  return compute_retention_preview(config::load_recording_preferences(stores), pool, now);
}

}  // namespace corvane::recordings
