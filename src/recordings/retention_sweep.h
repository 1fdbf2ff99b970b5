// The retention sweep: purges the audio (audio-only mode) or the whole meeting (folder and rows) of every meeting
// under the recordings root that is older than the configured days. It runs two ways, both holding the
// destructive-operation flag (kind "retention") from the claim to the end, so no transfer, delete of all
// recordings or second sweep runs beside it:
//   - `confirm_retention_sweep`, the interface's confirmation of the preview it just showed: refused unless
//     confirmed, retention is on, the preview's setting key still matches the stored settings, the root is there
//     and no import, retranscription or diarization runs; on success the key is stored as `retention_ack`.
//   - `run_launch_retention_sweep`, once per launch, only while the stored settings equal the last confirmed
//     ones; it reports an attempt and an outcome usage event and never fails start-up.
// A recording blocks both (read once before the sweep). Per-meeting failures are counted and logged, never fatal;
// a database failure before the loop fails the sweep with nothing deleted; a missing root is a warning and zero
// counts.
//
// Errors are the texts the interface shows (listed with `confirm_retention_sweep`). Blocking (file system,
// database, the preferences store): run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "audio/recordings_location/retention.h"
#include "config/recording_preferences.h"
#include "database/models.h"
#include "database/pool.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::recordings {

using RetentionSweepCounts = audio::recordings_location::RetentionSweepCounts;

inline constexpr std::string_view RETENTION_RECORDING_REFUSAL =
    "Cannot run the retention sweep while a recording is in progress";

// {"audioPurgeFailed", "audioPurged", "meetingsRemoved", "skippedAbsent", "skippedOutsideRoot",
//  "wholeMeetingFailed"} (keys sorted).
util::Json retention_sweep_counts_json(const RetentionSweepCounts& counts);

// One sweep over the candidates at `now`. Errors: the recording refusal, database texts ("failed to list
// meetings: <e>" for the root set).
util::Result<RetentionSweepCounts> sweep_retention(const database::Pool& pool, const std::filesystem::path& root,
                                                   std::uint32_t days, config::RetentionMode mode,
                                                   bool recording_active, database::UtcInstant now);

// The counts, or: "retention sweep requires explicit confirmation", "retention is not enabled", "Retention
// settings changed since the preview. Review the preview again.", the root's offline text, "A recordings transfer
// is in progress. Try again in a moment.", the background-work refusal, the recording refusal, a sweep's database
// error, or the preferences save error (the purge has then happened, the key is not stored).
util::Result<RetentionSweepCounts> confirm_retention_sweep(shell::KvStores& stores, const database::Pool& pool,
                                                           bool confirm, std::string_view setting_key,
                                                           database::UtcInstant now);

void run_launch_retention_sweep(shell::KvStores& stores, const database::Pool& pool, database::UtcInstant now);

}  // namespace corvane::recordings
