// POST /v1/jobs/import (row 22): an audio or video file sent as the raw request body becomes an import job. The
// file's name and the import options travel in the query (`ImportQuery`); the body is streamed to the imports
// folder (temp_file.h) without ever being held whole.
//
// In order, each refusal ending the request: the query (400, body unread); the provider (422, body unread);
// the extension (400, admission "rejected_unsupported_type"); a reservation of the state's upload tracker with
// the upload limit declared (429 "import_budget_full", `retry-after` 5, admission "rejected_no_capacity", body
// unread); the body, at most `GatewayState::import_upload_limit` bytes (413, admission "rejected_too_large"
// "larger"; 400 empty; 500 a write or read failure); the decoded-size estimate of the stored size (413, admission
// "rejected_too_large"); the transcription settings, read twice before giving up (500, "import_config_read_error"
// {"retried":"true"}); then the host's import start, whose refusal is answered as `map_job_err` made it. Success:
// the tracker owns the file under the new job's id, admission "admitted", "agent_job_created"
// {"origin":"agent","kind":"import"} and 202 {"job_id": …}.
//
// Provider and model: the stored settings' pair when the row names a model and the query gave neither; otherwise
// the query's, each possibly absent. The title is `title`, else `filename`, cut to 200 bytes on a character
// boundary.
//
// Errors: `GatewayError` values; every refusal after the file exists deletes it and gives the reservation back.
// Concurrency: uploads run side by side; the tracker's own lock orders their reservations.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/error.h"
#include "gateway/routes/extract.h"
#include "gateway/routes/table.h"

namespace corvane::gateway {

inline constexpr std::size_t IMPORT_TITLE_LIMIT_BYTES = 200;
inline constexpr std::string_view IMPORT_PROVIDERS[] = {"localWhisper", "parakeet", "groq", "openai",
                                                        "openai-compatible"};

struct ImportQuery {
  std::string filename;
  std::optional<std::string> title;
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  static std::expected<ImportQuery, std::string> from_query(const QueryFields& fields);
};

// Nothing for an absent or known provider (case-sensitive); else 422 naming the five.
GwResult<void> validate_import_provider(const std::optional<std::string>& provider);

// At most 200 bytes, cut at the last character boundary at or below it (the cut is logged).
std::string bounded_title(std::string title);

MethodRoute import_upload_route(Method method);

}  // namespace corvane::gateway
