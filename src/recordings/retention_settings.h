// The retention settings inside the recording preferences (`audio_retention_days`, `retention_mode`,
// `retention_ack`) and the rule that nothing is purged on settings the user has not previewed.
//
// The setting key "<days>:<mode>" (30:audio_only) binds a confirmation to exactly the previewed days and mode;
// `retention_ack` holds the key of the last confirmed sweep. A preview is needed while retention is on and the
// stored key differs from the ack. Switching retention on clears the ack, so it always needs a new preview;
// switching it off keeps the ack.
//
// `set_retention_config` loads, changes and saves the record under the record's one lock; its error is the save's
// text. Blocking (the key-value store file); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/recording_preferences.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::recordings {

std::string retention_setting_key(std::uint32_t days, config::RetentionMode mode);

bool retention_needs_preview(const config::RecordingPreferences& preferences);

// {"enabledDays": days or null, "mode", "needsPreview"} (keys sorted).
util::Json retention_config_json(const config::RecordingPreferences& preferences);

// The config record of the saved preferences, or the save's error text.
util::Result<util::Json> set_retention_config(shell::KvStores& stores, std::optional<std::uint32_t> days,
                                              config::RetentionMode mode);

}  // namespace corvane::recordings
