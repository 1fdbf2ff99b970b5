// The preview of what the stored retention settings would purge now: the old-enough meetings under the
// recordings root, in candidate order, each with whether it has any transcript or summary text, plus the count of
// old-enough meetings that lie outside the root (never purged) and the setting key that the confirmation must
// send back. In audio-only mode meetings whose audio is already purged are not candidates.
//
// Errors: "retention is not enabled", the root check's offline text, database texts. Only reads; takes no flag
// and may run beside a transfer or a sweep. Blocking; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/recording_preferences.h"
#include "database/models.h"
#include "database/pool.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::recordings {

inline constexpr std::string_view RETENTION_NOT_ENABLED = "retention is not enabled";

struct PreviewMeeting {
  std::string id;
  std::string title;
  database::UtcInstant created_at;
  bool has_transcript_or_summary = false;
};

// {"count", "days", "meetings": [{"createdAt", "hasTranscriptOrSummary", "id", "title"}], "mode", "settingKey",
//  "skippedOutsideRootCount", "untranscribedCount"} (keys sorted).
util::Json retention_preview_response(std::uint32_t days, config::RetentionMode mode,
                                      const std::vector<PreviewMeeting>& meetings,
                                      std::uint64_t skipped_outside_root);

// The preview of the given preferences' settings at `now`.
util::Result<util::Json> compute_retention_preview(const config::RecordingPreferences& preferences,
                                                   const database::Pool& pool, database::UtcInstant now);

// The same on the stored preferences.
util::Result<util::Json> compute_retention_preview(shell::KvStores& stores, const database::Pool& pool,
                                                   database::UtcInstant now);

}  // namespace corvane::recordings
