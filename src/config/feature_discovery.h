// Feature discovery: which optional features the user has been introduced to (the floating pill, automatic
// recording start and end, the recordings location) and which release's what's-new notes were seen and dismissed,
// kept in "feature_discovery.json". Reading never fails (a missing or malformed file is the default marker); the
// marks are read-change-write sequences under MARKER_LOCK, written durably, so concurrent marks never lose each
// other. A malformed marker that a mark replaces is first kept as "feature_discovery.json.bak". The state answered
// to the interface combines the marker with the live settings.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::config::feature_discovery {

inline constexpr std::string_view FILE_NAME = "feature_discovery.json";

struct FeatureMarker {
  bool pill = false;
  bool auto_record_start = false;
  bool auto_record_end = false;
  bool recordings_location = false;
  std::string whats_new_seen_version;
  std::string whats_new_dismissed_version;
  bool operator==(const FeatureMarker&) const = default;

  // A copy with the named flag set; the keys are "pill", "auto_record_start", "auto_record_end" and
  // "recordings_location", compared exactly. Error: "Unknown discovery feature key: {}".
  util::Result<FeatureMarker> with_chosen(std::string_view feature) const;
  FeatureMarker with_whats_new_seen(std::string version) const;
  FeatureMarker with_whats_new_dismissed(std::string version) const;
};

// Strict reading with every key optional; a key of the wrong kind (null included) fails.
util::Result<FeatureMarker> from_json_strict(const util::OrderedJson& value);
// The six keys in field order.
std::string to_file_text(const FeatureMarker& marker);

// The marker of the file; the default marker when the path cannot be formed or the file is missing, unreadable
// or malformed. Takes no lock and logs nothing.
FeatureMarker read_marker();
FeatureMarker read_marker_at(const std::filesystem::path& file);
// Creates the folder and replaces the file durably under "<file name>.<pid>.<n>.tmp" (n counts this writer's writes
// from 0). Errors: "Failed to create config directory: {}", "Failed to write feature discovery marker: {}".
util::Status write_marker_at(const std::filesystem::path& file, const FeatureMarker& marker);

using MarkerChange = std::function<util::Result<FeatureMarker>(const FeatureMarker&)>;
// The locked read-change-write; a change that fails is the result and nothing is written.
util::Status update_marker(const MarkerChange& change);

extern std::mutex MARKER_LOCK;

// The settings that count a feature as configured without a mark. Each probe is asked once per state; an empty
// probe or one that fails counts as not configured.
struct AutoRecordSettings {
  bool auto_record_start_enabled = false;
  bool auto_record_end_enabled = false;
};
struct SettingsProbes {
  // Whether the stored recordings root differs from the default recordings folder (see recordings_root_differs).
  std::function<util::Result<bool>()> recordings_location_changed;
  // The automatic start and end switches of meeting detection.
  std::function<util::Result<AutoRecordSettings>()> auto_record;
};

// The recordings-location probe over the stored recording preferences (which fall back to their defaults). The
// store set must outlive the probe.
std::function<util::Result<bool>()> recordings_location_probe(shell::KvStores& stores);

// The automatic start and end probe over the stored meeting-detection settings (their defaults when there is no
// file); a file that cannot be read is the probe's error.
std::function<util::Result<AutoRecordSettings>()> auto_record_probe();

// Component-by-component path comparison of a recordings root with the default recordings folder.
bool recordings_root_differs(const std::filesystem::path& root, const std::filesystem::path& default_folder);

struct FeatureDiscoveryState {
  bool pill_configured = false;
  bool auto_start_configured = false;
  bool auto_stop_configured = false;
  bool recordings_location_configured = false;
  std::string whats_new_seen_version;
  std::string whats_new_dismissed_version;
};

// Never fails: every failed read turns into a false flag or an empty text.
FeatureDiscoveryState get_feature_discovery_state(const SettingsProbes& probes);
// camelCase keys in the order pillConfigured, autoStartConfigured, autoStopConfigured,
// recordingsLocationConfigured, whatsNewSeenVersion, whatsNewDismissedVersion.
util::OrderedJson to_answer(const FeatureDiscoveryState& state);

namespace command {
util::Result<util::OrderedJson> mark_feature_chosen(const std::string& feature);
util::Result<util::OrderedJson> mark_whats_new_seen(const std::string& version);
util::Result<util::OrderedJson> mark_whats_new_dismissed(const std::string& version);
util::Result<util::OrderedJson> get_feature_discovery_state(const SettingsProbes& probes);
}  // namespace command

}  // namespace corvane::config::feature_discovery
