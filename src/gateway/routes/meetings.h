// GET /v1/meetings, GET /v1/meetings/:id and GET /v1/search: page through the meetings, read one, and search
// every transcript. Each honours the caller's meeting scope: a meeting outside it looks like one that does not
// exist, and its segments never reach a search page.
//
// List: `limit`/`offset` by the paging rule (types/queries.h), newest first (ties by id), `total` the number of
// meetings the caller may see; both effective paging values echoed. Detail: the scope step, then the meeting
// (409 "recording_in_progress" for the meeting being recorded before its row exists). Search: `q` must not be
// blank (400 "the search query parameter 'q' must not be empty"); it is matched literally (% and _ are plain
// characters), ASCII letters without regard to case, spaces included; one hit per matching segment, segments
// without a start time first, then by start time and segment id; a restricted caller's scope is part of the
// statement, so the page holds only its meetings' segments.
//
// Errors: the query extractor's 400; 500 "internal error" for a failed statement or, on the list and the
// search, a scope that cannot be read (the detail answers 404 then). Nothing is written.
// Concurrency: the statements run on the blocking pool, each on its own pooled connection (not one
// transaction: a meeting added between the list's page and its count shows in one of them only).
#pragma once

#include "gateway/routes/table.h"

namespace corvane::gateway {

MethodRoute list_meetings_route(Method method);
MethodRoute get_meeting_route(Method method);
MethodRoute search_route(Method method);

}  // namespace corvane::gateway
