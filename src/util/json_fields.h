// Typed reading of fields of a parsed JSON object, with the messages that settings readers show after
// "Failed to parse …: ":
//   missing field `enabled`
//   invalid type: string "yes", expected a boolean
//   invalid type: floating point `1.5`, expected u32
//   invalid value: integer `-1`, expected u32
// Integers are accepted where a float is expected. The optional_* readers give an empty value for an absent key
// or null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace corvane::util {

// How a JSON value is named in a message: `string "x"`, "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "map", "sequence".
std::string json_unexpected(const OrderedJson& value);
std::string invalid_type(const OrderedJson& value, std::string_view expected);
std::string invalid_value(const OrderedJson& value, std::string_view expected);
std::string missing_field(std::string_view key);

// The document must be an object; expected names the record ("struct VadConfigData").
Status require_object(const OrderedJson& value, std::string_view expected);

Result<const OrderedJson*> require_field(const OrderedJson& object, std::string_view key);

Result<bool> read_bool(const OrderedJson& value);
Result<std::string> read_string(const OrderedJson& value);
Result<double> read_f64(const OrderedJson& value);
Result<float> read_f32(const OrderedJson& value);
Result<std::int64_t> read_i64(const OrderedJson& value);
Result<std::uint64_t> read_u64(const OrderedJson& value);
Result<std::uint32_t> read_u32(const OrderedJson& value);

Result<bool> field_bool(const OrderedJson& object, std::string_view key);
Result<std::string> field_string(const OrderedJson& object, std::string_view key);
Result<double> field_f64(const OrderedJson& object, std::string_view key);
Result<float> field_f32(const OrderedJson& object, std::string_view key);
Result<std::int64_t> field_i64(const OrderedJson& object, std::string_view key);
Result<std::uint64_t> field_u64(const OrderedJson& object, std::string_view key);
Result<std::uint32_t> field_u32(const OrderedJson& object, std::string_view key);

Result<std::optional<bool>> optional_bool(const OrderedJson& object, std::string_view key);
Result<std::optional<std::string>> optional_string(const OrderedJson& object, std::string_view key);
Result<std::optional<double>> optional_f64(const OrderedJson& object, std::string_view key);
Result<std::optional<float>> optional_f32(const OrderedJson& object, std::string_view key);
Result<std::optional<std::int64_t>> optional_i64(const OrderedJson& object, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64(const OrderedJson& object, std::string_view key);
Result<std::optional<std::uint32_t>> optional_u32(const OrderedJson& object, std::string_view key);

}  // namespace corvane::util
