/*
 * Forms the key text for a pair of days and mode, and derives from it whether a preview is due.
 * The setter changes the stored record and answers with the same JSON the read side gives.
 */
#include "recordings/retention_settings.h"

namespace corvane::recordings {

std::string retention_setting_key(std::uint32_t days, config::RetentionMode mode) {
  return std::to_string(days) + ":" + std::string(config::retention_mode_name(mode));
}

bool retention_needs_preview(const config::RecordingPreferences& preferences) {
  if (!preferences.audio_retention_days) return false;
  // An empty ack differs from any key. With 30:audio_only acknowledged, moving to 60 days gives
  // 60:audio_only and asks for a preview.
  return preferences.retention_ack != retention_setting_key(*preferences.audio_retention_days,
                                                            preferences.retention_mode);
}

util::Json retention_config_json(const config::RecordingPreferences& preferences) {
  util::Json out = util::Json::object();
  out["enabledDays"] = preferences.audio_retention_days ? util::Json(*preferences.audio_retention_days)
                                                        : util::Json(nullptr);
  out["mode"] = config::retention_mode_name(preferences.retention_mode);
  out["needsPreview"] = retention_needs_preview(preferences);
  return out;
}

util::Result<util::Json> set_retention_config(shell::KvStores& stores, std::optional<std::uint32_t> days,
                                              config::RetentionMode mode) {
  // Filled inside the callback, so the answer describes the very record that was saved, without a
  // second load.
  config::RecordingPreferences saved;
  auto done = config::update_recording_preferences(stores, [&](config::RecordingPreferences preferences) {
    // Switching retention on always asks for a fresh preview, even with the values confirmed before.
    if (days && !preferences.audio_retention_days) preferences.retention_ack.reset();
    // Must follow the off-to-on test above, which needs the old days value.
    preferences.audio_retention_days = days;
    preferences.retention_mode = mode;
    saved = preferences;
    return preferences;
  });
  if (!done) return util::fail(done.error());
  return retention_config_json(saved);
}

}  // namespace corvane::recordings
