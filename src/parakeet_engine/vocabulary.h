// The token vocabulary of a speech model folder's "vocab.txt": one token per line, the token text, one space,
// its decimal id. Lines end at LF (a CR before it is dropped, trailing white space trimmed) and are split at
// every single space; a line with fewer than two fields, or whose second field is not an unsigned decimal number
// (an optional "+" allowed), is skipped; later fields are ignored. Lines apply in file order, so a later line
// with the same id replaces the earlier token and the last "<blk>" line names the blank id.
//
// The list is indexed by id and holds largest id + 1 entries (ids no line names are empty); every U+2581 word-start
// mark becomes one space. Errors (texts the model wraps as its I/O error): the text is not valid UTF-8; an id of
// MAX_VOCAB_ID or more (real vocabularies are small, and such an id would have the list allocate millions of
// entries); no "<blk>" token ("Missing <blk> token in vocabulary"). Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvane::parakeet_engine {

inline constexpr std::uint64_t MAX_VOCAB_ID = 1'048'576;

struct Vocabulary {
  std::vector<std::string> tokens;
  std::int32_t blank_idx = 0;
};

util::Result<Vocabulary> parse_vocabulary(std::string_view text);

}  // namespace corvane::parakeet_engine
