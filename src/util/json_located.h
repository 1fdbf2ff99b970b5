// The strict JSON reader of json.h in a located form, for readers of typed records that point at the faulty
// value: it reads the first value of a text (ignoring what follows), records where every value inside it ends,
// and tells a syntax error apart from an object naming one key twice.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace corvane::util {

// Where each value of a parsed document ends: `end` is the offset just past the value; `items` hold the spans of
// an object's members (in member order) or an array's elements.
struct JsonSpan {
  std::size_t end = 0;
  std::vector<JsonSpan> items;
};
struct LocatedJson {
  OrderedJson value;
  JsonSpan span;
};
// A failed located read: a syntax error (the texts of parse_strict), or an object naming one key twice, told
// apart because a reader of typed records counts the latter as a fault of the content. A duplicate's message
// reads "duplicate field `k` at line L column C" (the position just past the key). `path` names where the fault
// lies: the object holding the duplicate, or the value being read at a syntax error ("a.items[1]"; empty at the
// top level).
struct JsonReadError {
  enum class Kind { Syntax, DuplicateKey };
  Kind kind = Kind::Syntax;
  std::string message;
  std::string path;
};
// Tells, by the path of an object ("labels", "a.items[1]"; empty for the top level), whether a key named twice in
// it replaces the earlier value (a free map whose later entry wins) instead of being refused.
using LaterKeyWins = std::function<bool(std::string_view object_path)>;

// Parses the first value of `text` with parse_strict's rules, ignoring whatever follows it, and records where
// each value ends (for messages that point at a value). Inside the objects that `later_wins` names a repeated
// key keeps its first place and takes the later value.
std::expected<LocatedJson, JsonReadError> parse_located_prefix(std::string_view text,
                                                               const LaterKeyWins& later_wins = {});

// The line (from 1) and column (characters before `offset` on its line) of an offset, as the messages show them.
std::pair<std::size_t, std::size_t> json_line_column(std::string_view text, std::size_t offset);

}  // namespace corvane::util
