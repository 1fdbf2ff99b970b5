// The usage events of recordings location: the outcome of the launch stale-path repair, and the attempt and
// outcome of the launch retention sweep. Every property is text (counts in decimal). Sent through the best-effort
// event helper: never fails or blocks its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "audio/recordings_location/retention.h"
#include "config/recording_preferences.h"
#include "recordings/repair.h"

namespace corvane::recordings {

// "recordings_stale_path_repair" {"examined", "repaired", "leftAbsolute"}.
void emit_stale_path_repair_outcome(const StalePathRepairOutcome& outcome);

// "recordings_destructive_op_attempt" {"op": "launch_retention_sweep", "mode", "days"}.
void emit_launch_retention_sweep_attempt(config::RetentionMode mode, std::uint32_t days);

// "recordings_destructive_op_outcome": the attempt's properties, "success" ("true"/"false"), the six counts
// ("audioPurged", "deleted", "audioPurgeFailed", "skippedOutsideRoot", "skippedAbsent", "wholeMeetingFailed"),
// "durationMs", and "error_code" only on failure when one is given.
void emit_launch_retention_sweep_outcome(config::RetentionMode mode, std::uint32_t days, bool success,
                                         const audio::recordings_location::RetentionSweepCounts& counts,
                                         std::uint64_t duration_ms, std::optional<std::string_view> error_code);

}  // namespace corvane::recordings
