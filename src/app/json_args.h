// Argument types of the core's commands that read stricter than the JSON library's defaults: an unsigned 64-bit
// number that refuses negatives and fractions, and a list of byte values that refuses numbers above 255, each
// with the argument error texts the page already knows ("invalid value: integer `-1`, expected u64").
#pragma once

#include <cstdint>
#include <vector>

#include "util/json.h"

namespace corvane::app {

struct U64Arg {
  std::uint64_t value = 0;
};
void from_json(const util::OrderedJson& json, U64Arg& out);

struct ByteArrayArg {
  std::vector<std::uint8_t> bytes;
};
void from_json(const util::OrderedJson& json, ByteArrayArg& out);

}  // namespace corvane::app
