/*
 * Converts JSON command arguments through `from_json` overloads, which the JSON library finds by
 * argument type. They return nothing, so a refusal is thrown as `std::invalid_argument` carrying
 * the text.
 */
#include "app/json_args.h"

#include <stdexcept>

#include "util/json_fields.h"

namespace corvane::app {

namespace {

// Integers of either signedness that fit; the JSON reader's texts otherwise.
util::Result<std::uint64_t> strict_u64(const util::OrderedJson& json) {
  if (json.is_number_unsigned()) return json.get<std::uint64_t>();
  if (json.is_number_integer()) {
    // A negative number falls through to `read_u64`, whose error becomes the refusal.
    auto v = json.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return util::read_u64(json);
}

}  // namespace

void from_json(const util::OrderedJson& json, U64Arg& out) {
  auto value = strict_u64(json);
  if (!value) throw std::invalid_argument(value.error());
  out.value = *value;
}

void from_json(const util::OrderedJson& json, ByteArrayArg& out) {
  if (!json.is_array()) throw std::invalid_argument(util::invalid_type(json, "a sequence"));
  out.bytes.clear();
  out.bytes.reserve(json.size());
  for (const auto& item : json) {
    auto value = strict_u64(item);
    if (!value) {
      // The element is reported as a u8: -1 is an integer of the wrong value, while 1.5 or "7" is
      // of the wrong type.
      throw std::invalid_argument(item.is_number_unsigned() || item.is_number_integer()
                                      ? util::invalid_value(item, "u8")
                                      : util::invalid_type(item, "u8"));
    }
    if (*value > 255) throw std::invalid_argument(util::invalid_value(item, "u8"));
    out.bytes.push_back(static_cast<std::uint8_t>(*value));
  }
}

}  // namespace corvane::app
