#include "config/feature_discovery.h"

#include <array>
#include <optional>
#include <vector>

#include "config/app_paths.h"
#include "config/config_files.h"
#include "config/global_shortcut_config.h"
#include "config/meeting_detection_config.h"
#include "config/recording_preferences.h"
#include "util/durable_write.h"
#include "util/path_within.h"

namespace corvane::config::feature_discovery {

std::mutex MARKER_LOCK;

util::Result<FeatureMarker> FeatureMarker::with_chosen(std::string_view feature) const {
  FeatureMarker next = *this;
  if (feature == "pill") {
    next.pill = true;
  } else if (feature == "auto_record_start") {
    next.auto_record_start = true;
  } else if (feature == "auto_record_end") {
    next.auto_record_end = true;
  } else if (feature == "recordings_location") {
    next.recordings_location = true;
  } else {
    return util::fail("Unknown discovery feature key: " + std::string(feature));
  }
  return next;
}

FeatureMarker FeatureMarker::with_whats_new_seen(std::string version) const {
  FeatureMarker next = *this;
  next.whats_new_seen_version = std::move(version);
  return next;
}

FeatureMarker FeatureMarker::with_whats_new_dismissed(std::string version) const {
  FeatureMarker next = *this;
  next.whats_new_dismissed_version = std::move(version);
  return next;
}

util::Result<FeatureMarker> from_json_strict(const util::OrderedJson& value) {
  FeatureMarker m;
  const std::array<StrictField, 6> fields{{
      strict_field("pill", false, m.pill, strict_bool),
      strict_field("auto_record_start", false, m.auto_record_start, strict_bool),
      strict_field("auto_record_end", false, m.auto_record_end, strict_bool),
      strict_field("recordings_location", false, m.recordings_location, strict_bool),
      strict_field("whats_new_seen_version", false, m.whats_new_seen_version, strict_string),
      strict_field("whats_new_dismissed_version", false, m.whats_new_dismissed_version, strict_string),
  }};
  if (auto read = read_strict_object(value, "FeatureMarker", fields); !read) return util::fail(read.error());
  return m;
}

std::string to_file_text(const FeatureMarker& m) {
  OrderedJson doc = OrderedJson::object();
  doc["pill"] = m.pill;
  doc["auto_record_start"] = m.auto_record_start;
  doc["auto_record_end"] = m.auto_record_end;
  doc["recordings_location"] = m.recordings_location;
  doc["whats_new_seen_version"] = m.whats_new_seen_version;
  doc["whats_new_dismissed_version"] = m.whats_new_dismissed_version;
  return util::to_pretty(doc);
}

FeatureMarker read_marker() {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return FeatureMarker{};
  return read_marker_at(*path);
}

FeatureMarker read_marker_at(const std::filesystem::path& file) { 
  return read_record_tolerant<FeatureMarker>(file, from_json_strict).record;
}

util::Status write_marker_at(const std::filesystem::path& file, const FeatureMarker& marker) {
  return write_config_file(file, util::unique_temp_name(file.filename().string()), to_file_text(marker),
                           "Failed to write feature discovery marker: ");
}

util::Status update_marker(const MarkerChange& change) {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  std::lock_guard lock(MARKER_LOCK);
  return update_record_file<FeatureMarker>(*path, from_json_strict, change, write_marker_at);
}

std::function<util::Result<bool>()> recordings_location_probe(shell::KvStores& stores) {
  return [&stores]() -> util::Result<bool> {
    return recordings_root_differs(load_recording_preferences(stores).recordings_root, get_default_recordings_folder());
  };
}

std::function<util::Result<AutoRecordSettings>()> auto_record_probe() {
  return []() -> util::Result<AutoRecordSettings> {
    auto detection = meeting_detection::get_meeting_detection_config();
    if (!detection) return util::fail(detection.error());
    return AutoRecordSettings{detection->auto_record_start_enabled, detection->auto_record_end_enabled};
  };
}

bool recordings_root_differs(const std::filesystem::path& root, const std::filesystem::path& default_folder) {
  return !util::same_path_components(root, default_folder);
}

FeatureDiscoveryState get_feature_discovery_state(const SettingsProbes& probes) {
  const FeatureMarker marker = read_marker();
  bool pill_settings = false;
  if (auto shortcut = global_shortcut::get_global_shortcut_config()) {
    pill_settings = shortcut->enabled || shortcut->pill_enabled.has_value();
  }
  bool location_changed = false;
  if (probes.recordings_location_changed) {
    auto changed = probes.recordings_location_changed();
    location_changed = changed && *changed;
  }
  AutoRecordSettings auto_record;
  if (probes.auto_record) {
    if (auto settings = probes.auto_record()) auto_record = *settings;
  }
  return FeatureDiscoveryState{
      .pill_configured = marker.pill || pill_settings,
      .auto_start_configured = marker.auto_record_start || auto_record.auto_record_start_enabled,
      .auto_stop_configured = marker.auto_record_end || auto_record.auto_record_end_enabled,
      .recordings_location_configured = marker.recordings_location || location_changed,
      .whats_new_seen_version = marker.whats_new_seen_version,
      .whats_new_dismissed_version = marker.whats_new_dismissed_version,
  };
}

util::OrderedJson to_answer(const FeatureDiscoveryState& s) {
  OrderedJson doc = OrderedJson::object();
  doc["pillConfigured"] = s.pill_configured;
  doc["autoStartConfigured"] = s.auto_start_configured;
  doc["autoStopConfigured"] = s.auto_stop_configured;
  doc["recordingsLocationConfigured"] = s.recordings_location_configured;
  doc["whatsNewSeenVersion"] = s.whats_new_seen_version;
  doc["whatsNewDismissedVersion"] = s.whats_new_dismissed_version;
  return doc;
}

namespace command {

util::Result<util::OrderedJson> mark_feature_chosen(const std::string& feature) {
  return null_answer(update_marker([&](const FeatureMarker& m) { return m.with_chosen(feature); }));
}

util::Result<util::OrderedJson> mark_whats_new_seen(const std::string& version) {
  return null_answer(update_marker(
      [&](const FeatureMarker& m) -> util::Result<FeatureMarker> { return m.with_whats_new_seen(version); }));
}

util::Result<util::OrderedJson> mark_whats_new_dismissed(const std::string& version) {
  return null_answer(update_marker(
      [&](const FeatureMarker& m) -> util::Result<FeatureMarker> { return m.with_whats_new_dismissed(version); }));
}

util::Result<util::OrderedJson> get_feature_discovery_state(const SettingsProbes& probes) {
  return to_answer(feature_discovery::get_feature_discovery_state(probes));
}

}  // namespace command
}  // namespace corvane::config::feature_discovery
