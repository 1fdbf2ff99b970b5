// The PUT bodies of the configuration sections: how the raw bytes of PUT /v1/config/:section become the section
// value handed to the host. Every write replaces the whole section, so a body lacking a required key is refused
// (its stored value is never kept in its place).
//
// Reading, in order:
//   1. the bytes are one JSON document (a key given twice keeps its last value); a syntax fault is the parser's
//      text with its line and column;
//   2. `config_inner`: an object whose "config" member is an object stands for that inner object alone, so a
//      read reply can be sent back as it is (its "section" is never compared with the path);
//   3. global-shortcut only, `require_full_object_fields`: "config body must be a JSON object", then
//      "full-object-replace: missing required field '{key}'" for the first of its five keys absent (null counts
//      as present);
//   4. the section's body type: top-level keys in ascending byte order, the first unknown key ("unknown field
//      `k`, expected …"), wrong type or value out of range ends the reading; then the first required key missing
//      in the type's order ("missing field `k`"). Nested entries (a word, a position) ignore keys they do not
//      know. Diarization reads `preferenceEnabled`, also named `enabled` (both: "duplicate field
//      `preferenceEnabled`"); its `effectivelyEnabled` and `configured` are accepted and dropped. An array is
//      read positionally; any other value is "invalid type: …, expected struct {Type}".
//   5. the record in its JSON form, keys sorted at every depth; optional values absent or null are written null.
// Refusals of steps 1 to 4 are 422 invalid_request without line or column (step 1 aside). Pure functions.
#pragma once

#include <initializer_list>
#include <string_view>

#include "gateway/error.h"
#include "util/json.h"

namespace corvane::gateway {

// The inner "config" object when the value is an object holding one, else the value unchanged.
util::OrderedJson config_inner(util::OrderedJson value);

// The full-object rule of step 3.
GwResult<void> require_full_object_fields(const util::OrderedJson& value, std::initializer_list<std::string_view> keys);

// The section value of a PUT body for `section` (one of the eight names; another is refused as unknown).
GwResult<util::Json> parse_config_body(std::string_view section, std::string_view body);

}  // namespace corvane::gateway
