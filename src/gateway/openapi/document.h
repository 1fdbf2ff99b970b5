// The gateway's OpenAPI 3.1.0 document, generated from the route table (`ROWS`, routes/table.h) and the schema
// registry (`ApiSchemas`, schemas.h): one operation per row, 43 on 37 path templates. It is a manifest of
// operations (id, path and query parameters, request body, required scope and the behaviour flags in the vendor keys
// "x-corvane-read-only", "x-corvane-idempotent", "x-corvane-destructive", "x-corvane-required-scope"); every
// response is {"200":{"description":"OK"}} and no error is listed. The command-line client carries a copy made at
// build time (`client_copy`, printed by the openapi_dump program), so operation ids, path templates, methods,
// vendor keys, flags and scope names are a contract between the two programs.
//
// Served at GET /openapi.json (row 3) as pretty JSON without a final line feed; `info.version` is the version
// GET /health reports (server_version.h). Nothing is cached: each request builds the document anew from
// constant data, so any number of requests may run at once. Serialisation never fails the request: a failure
// answers "{}".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/routes/table.h"
#include "util/json.h"

namespace corvane::gateway::openapi {

// The document tree; `version` is info.version.
util::OrderedJson document(std::string_view version);
// The document with the running application's version.
util::OrderedJson document();
// Its served text: pretty, "{}" when serialisation fails.
std::string document_json();

// The client's copy of a served text: every object's keys in ascending order, info.version "", one final line
// feed. Fails when the text is not a JSON document.
util::Result<std::string> client_copy(std::string_view served);

// "/v1/meetings/:id/summary" → "/v1/meetings/{id}/summary".
std::string openapi_path(std::string_view path);
// "get" + "_" + each non-empty segment with its leading ":" removed and "-" made "_": "get_v1_meetings_id".
std::string operation_id(Method method, std::string_view path);
// One Parameter object per placeholder of a path template, in the template's order: name, in "path", required
// true, schema string. A path item lists them once, after its operations.
util::OrderedJson path_parameters(const std::vector<std::string_view>& names);
// One Parameter object per query parameter, in the row's order: name, in "query", required, schema.
util::OrderedJson query_parameters(const std::vector<ParamSpec>& params);

// The builder of row 3: answers 200 with document_json() as application/json.
MethodRoute serve(Method method);

}  // namespace corvane::gateway::openapi
