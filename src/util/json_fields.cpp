/*
 * Turns a JSON value, or a named member of an object, into a typed C++ value or an error text
 * saying what was found and what was expected. The read_* functions check and convert one value;
 * the field_* and optional_* functions look the key up through the two templates and pass the
 * value to the matching reader, whose error comes back unchanged. A type or range error therefore
 * does not name the key; only the missing-field text does.
 */
#include "util/json_fields.h"

#include <cmath>
#include <limits>

#include "util/debug_format.h"
#include "util/number_format.h"

namespace corvane::util {
namespace {

// A null member counts as present here: it reaches the reader and fails as "invalid type: null,
// expected ...".
template <class T, class Reader>
Result<T> field(const OrderedJson& object, std::string_view key, Reader reader) {
  auto f = require_field(object, key);
  if (!f) return std::unexpected(f.error());
  return reader(**f);
}

template <class T, class Reader>
Result<std::optional<T>> optional_field(const OrderedJson& object, std::string_view key, Reader reader) {
  // find on a value that is not an object gives end(), so without this check an array or a number
  // would read as a successful empty value.
  if (!object.is_object()) return std::unexpected(invalid_type(object, "a map"));
  auto it = object.find(std::string(key));
  // Only absence and null give the empty value; a member of the wrong type is still an error.
  if (it == object.end() || it->is_null()) return std::optional<T>();
  auto v = reader(*it);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

}  // namespace

std::string json_unexpected(const OrderedJson& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      // Read as unsigned so that values above the int64 maximum print as they are, not as negative
      // numbers.
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: {
      std::string n = display_f64(value.get<double>());
      // A finite number whose text has no point gets ".0", so that "2" shows as `2.0` and is not
      // taken for an integer.
      if (std::isfinite(value.get<double>()) && n.find('.') == std::string::npos) n += ".0";
      return "floating point `" + n + "`";
    }
    case nlohmann::json::value_t::string: return "string " + debug_str(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "unit";
  }
}

std::string invalid_type(const OrderedJson& value, std::string_view expected) {
  return "invalid type: " + json_unexpected(value) + ", expected " + std::string(expected);
}

// For a value of the right kind but out of range: 4294967296 read as u32 gives "invalid value:
// integer `4294967296`, expected u32".
std::string invalid_value(const OrderedJson& value, std::string_view expected) {
  return "invalid value: " + json_unexpected(value) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

Status require_object(const OrderedJson& value, std::string_view expected) {
  if (value.is_object()) return {};
  return fail(invalid_type(value, expected));
}

// The pointer leads into `object` and holds only while that lives unchanged: ordered_json keeps
// members in a vector, so adding one may move them.
Result<const OrderedJson*> require_field(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return fail(invalid_type(object, "a map"));
  auto it = object.find(std::string(key));
  if (it == object.end()) return fail(missing_field(key));
  return &*it;
}

Result<bool> read_bool(const OrderedJson& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::string> read_string(const OrderedJson& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<double> read_f64(const OrderedJson& v) {
  // is_number also accepts integers; those beyond 2^53 may be rounded, as 9007199254740993 becomes
  // 9007199254740992.
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<float> read_f32(const OrderedJson& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f32"));
  return static_cast<float>(v.get<double>());
}

Result<std::int64_t> read_i64(const OrderedJson& v) {
  // Unsigned must be tested first, because is_number_integer is true for unsigned values too.
  if (v.is_number_unsigned()) {
    // 9223372036854775807 passes and 9223372036854775808 is refused before the cast could change
    // its sign.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail(invalid_type(v, "i64"));
}

Result<std::uint64_t> read_u64(const OrderedJson& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // From parse_strict a signed integer is negative. A tree built in code may hold 5 as signed, and
  // that is refused here as well.
  if (v.is_number_integer()) return fail(invalid_value(v, "u64"));
  // Floats end here, even 1.0, and so do integers too large for uint64, which the parser stores as
  // doubles.
  return fail(invalid_type(v, "u64"));
}

Result<std::uint32_t> read_u32(const OrderedJson& v) {
  if (v.is_number_unsigned()) {
    // Compared in 64 bits before narrowing, since the cast would turn 4294967296 into 0.
    if (v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return fail(invalid_value(v, "u32"));
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return fail(invalid_value(v, "u32"));
  return fail(invalid_type(v, "u32"));
}

Result<bool> field_bool(const OrderedJson& o, std::string_view k) { return field<bool>(o, k, read_bool); }
Result<std::string> field_string(const OrderedJson& o, std::string_view k) { return field<std::string>(o, k, read_string); }
Result<double> field_f64(const OrderedJson& o, std::string_view k) { return field<double>(o, k, read_f64); }
Result<float> field_f32(const OrderedJson& o, std::string_view k) { return field<float>(o, k, read_f32); }
Result<std::int64_t> field_i64(const OrderedJson& o, std::string_view k) { return field<std::int64_t>(o, k, read_i64); }
Result<std::uint64_t> field_u64(const OrderedJson& o, std::string_view k) { return field<std::uint64_t>(o, k, read_u64); }
Result<std::uint32_t> field_u32(const OrderedJson& o, std::string_view k) { return field<std::uint32_t>(o, k, read_u32); }

// The Result tells whether reading worked, the optional inside it whether a value was there: a
// present false is a filled optional holding false.
Result<std::optional<bool>> optional_bool(const OrderedJson& o, std::string_view k) {
  return optional_field<bool>(o, k, read_bool);
}
Result<std::optional<std::string>> optional_string(const OrderedJson& o, std::string_view k) {
  return optional_field<std::string>(o, k, read_string);
}
Result<std::optional<double>> optional_f64(const OrderedJson& o, std::string_view k) {
  return optional_field<double>(o, k, read_f64);
}
Result<std::optional<float>> optional_f32(const OrderedJson& o, std::string_view k) {
  return optional_field<float>(o, k, read_f32);
}
Result<std::optional<std::int64_t>> optional_i64(const OrderedJson& o, std::string_view k) {
  return optional_field<std::int64_t>(o, k, read_i64);
}
Result<std::optional<std::uint64_t>> optional_u64(const OrderedJson& o, std::string_view k) {
  return optional_field<std::uint64_t>(o, k, read_u64);
}
Result<std::optional<std::uint32_t>> optional_u32(const OrderedJson& o, std::string_view k) {
  return optional_field<std::uint32_t>(o, k, read_u32);
}

}  // namespace corvane::util
