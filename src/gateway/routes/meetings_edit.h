// The routes that change one stored meeting: PATCH /v1/meetings/:id (rename), PUT /v1/meetings/:id/speaker-labels
// (name its speakers through the host), PUT /v1/meetings/:id/summary (replace its summary with the caller's text)
// and DELETE /v1/meetings/:id (remove it, with or without its recording folder). Every one of them, and the
// summary regeneration, runs the import guard first after the caller's meeting scope.
//
// - rename: the title is checked before anything else (blank after trimming Unicode white space: 400 "title must
//   not be empty"; over 500 scalar values as sent: 400 "title too long (max 500 characters)"; blank once its
//   control characters are dropped: the first 400), then renamed through the one rename road
//   (audio/common/meeting_rename.h: cleaned, stored, and written to the folder's `metadata.json`); the reply is
//   the meeting as now stored.
// - speaker labels: the raw body (no content type needed) is parsed only after the meeting check (404, or 409
//   "recording_in_progress" while it is recorded) and the import guard; a bad body is 422 with the reader's text.
//   The labels reach the host in ascending key order; the host's refusal is answered unchanged.
// - summary: {"markdown": text} replaces the stored result (its "partial" and "truncated" kept) unless a run is
//   pending or processing (409); then "summary-updated" and the summary as now stored.
// - delete: 409 while a recording blocks deletes, the import guard, the summary run cancelled, then the folder
//   removed (`delete_files=true`) or kept with a "deleted_at" tombstone, then the rows. A folder removed before a
//   failing row delete stays removed.
//
// Errors: `GatewayError` values as listed; database and file-system failures are 500 with their text logged.
// Concurrency: no state of their own; blocking work runs on the blocking pool. The guards and the writes are
// separate steps: an import or recording that starts in between is not refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/routes/extract.h"
#include "gateway/routes/table.h"

namespace corvane::gateway {

inline constexpr std::size_t MAX_TITLE_CHARS = 500;

// Nothing while no import of the meeting is live; else the analytics event "import_guard_rejected" {"route":
// operation} and 409 "cannot modify a meeting while an import is in progress; retry after it completes". A failed
// job look-up passes through.
shell::Task<GwResult<void>> refuse_if_import_live(const GatewayState& state, std::string meeting_id,
                                                  std::string_view operation);

// The title rule of the rename.
GwResult<void> check_title(std::string_view title);

struct DeleteQuery {
  bool delete_files = false;
  static std::expected<DeleteQuery, std::string> from_query(const QueryFields& fields);
};

MethodRoute rename_meeting_route(Method method);
MethodRoute speaker_labels_route(Method method);
MethodRoute overwrite_summary_route(Method method);
MethodRoute delete_meeting_route(Method method);

}  // namespace corvane::gateway
