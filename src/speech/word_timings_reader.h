// A reader of stored word lists that does not build a JSON tree.
//
// A long meeting stores tens of thousands of word timings, and reading each list through the strict tree reader
// (util::parse_strict, then word_timings_from_json) costs a tree node per value. This reader walks the common
// stored form straight into `WordTiming`s: an array of objects whose members are "word", "startSec", "endSec"
// and, optionally, "confidence" (a number or null), each at most once, with keys and words free of escapes.
//
// It never decides anything the tree reader would decide otherwise: for any text outside that form (an unknown
// or repeated key, an escape, a missing or mistyped field, a syntax error, a number out of range) it answers
// none, and the caller reads the text through the tree reader, which gives the same list or its error. For text
// inside the form, the list is exactly the tree reader's. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/types.h"

namespace corvane::speech {

std::optional<std::vector<WordTiming>> read_plain_word_timings(std::string_view json_text);

// The list of a text in the plain form appended to `out` in its written form (write_json of the list the reader
// makes of it, byte for byte) without making the list: a meeting read only to be written pays neither a
// `WordTiming` a word nor the writer's bookkeeping. False, `out` as it was, for any other text (read it then).
bool write_plain_word_timings(std::string_view json_text, std::string& out);

}  // namespace corvane::speech
