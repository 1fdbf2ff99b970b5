// `ApiSchemas`, the registry of the named component schemas of the gateway's OpenAPI document: one object
// schema for each request body and response record of the REST surface, 27 in all, keyed by the record's name
// (types/requests.h, types/responses.h, and the pairing and webhook-creation bodies of other routes).
//
// Each schema is {"type":"object", "description"?, "properties", "required"?}: properties keyed by the JSON
// names, "required" in declared order and left out when nothing is required. Nullable scalars are a type pair
// ({"type":["string","null"]}), a nullable record a oneOf with null first. Records that hold other records are
// registered with them, so a name registered twice is replaced by the identical schema.
//
// Built anew on each call from constant data; any number of threads may call it at once.
#pragma once

#include "util/json.h"

namespace corvane::gateway::openapi {

struct ApiSchemas {
  // A document skeleton: "openapi", the registry's default "info" (which the gateway's document replaces),
  // empty "paths" and "components" holding "schemas", in ascending key order.
  static util::OrderedJson openapi();
};

}  // namespace corvane::gateway::openapi
