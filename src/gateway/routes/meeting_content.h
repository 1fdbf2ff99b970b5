// GET /v1/meetings/:id/transcript, GET /v1/meetings/:id/summary and GET /v1/meetings/:id/export: what the
// application holds for one meeting. Each first applies the caller's meeting scope (outside it, or when the
// scope cannot be read: 404, as for a meeting that does not exist).
//
// Transcript: the meeting's segments with their speakers' display names (meeting_loaders.h). Summary: the
// summary row with its display status; the meeting is read only for the recording guard, so a summary whose
// meeting row is gone is still answered. Export: `format` "json" (the default; pretty JSON of meeting,
// transcript and summary), "txt" or "text" (text/plain), "md" or "markdown" (text/markdown), layouts in
// meeting_render.h; any other value (also empty) answers 400 "unsupported export format '{format}'; expected md,
// txt, or json", checked only after the meeting loaded, so a missing meeting is reported first.
//
// Errors: 404 not_found; 409 recording_in_progress while the live recording holds the meeting; 400 as above or
// from the query extractor; 500 for a failed statement or an unreadable summary row. Nothing is written.
// Concurrency: the statements run on the blocking pool, each on its own pooled connection.
#pragma once

#include "gateway/routes/table.h"

namespace corvane::gateway {

MethodRoute transcript_route(Method method);
MethodRoute summary_route(Method method);
MethodRoute export_route(Method method);

}  // namespace corvane::gateway
