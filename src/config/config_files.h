// Conventions shared by the small JSON settings files of the application-data folder: reading a file that may be
// missing, parsing it leniently (any JSON value, key by key) or strictly (a record's own reader, with
// "missing field `x`" / "invalid type: ..., expected ..." / "duplicate field `x`" messages), creating the folder,
// replacing a file durably, and keeping a malformed file as "<name>.bak" before an update replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace corvane::config {

using util::Json;
using util::OrderedJson;

// The whole text of a settings file; nullopt when the file does not exist (its status cannot be read). A file
// that exists but cannot be read gives the operating-system error text.
util::Result<std::optional<std::string>> read_config_text(const std::filesystem::path& file);

// Any JSON document; a key given twice keeps its last value. Errors name the fault with line and column.
util::Result<OrderedJson> parse_config_value(std::string_view text);

// Like parse_config_value, but an object that names one key twice is refused with "duplicate field `k`".
util::Result<OrderedJson> parse_config_strict(std::string_view text);

// Creates the folder of `file` with its missing parents (owner-only). Error: "Failed to create config directory: {}".
util::Status create_config_dir(const std::filesystem::path& file);

// Creates the folder, then replaces the file through the durable atomic write with `temp_name` beside it. The
// error of the write step is "<write_error_prefix><os error>"; the folder error is create_config_dir's.
util::Status write_config_file(const std::filesystem::path& file, std::string_view temp_name, std::string_view text,
                               std::string_view write_error_prefix);

// Keeps the bytes of a file that an update is about to replace with defaults as "<name>.bak" beside it, so that the
// user's other settings can be recovered. Error: "Failed to keep malformed config as {name}.bak: {}".
util::Status keep_malformed_copy(const std::filesystem::path& file, std::string_view text);

// Per-key reading of a parsed value: the value of `key` when the document is an object holding that key with a
// value of the asked kind, else nullopt.
std::optional<bool> key_bool(const OrderedJson& doc, std::string_view key);
std::optional<std::string> key_string(const OrderedJson& doc, std::string_view key);
std::optional<float> key_f32(const OrderedJson& doc, std::string_view key);        // any number, narrowed
std::optional<std::uint64_t> key_u64(const OrderedJson& doc, std::string_view key);  // non-negative integers only

// The JSON number to store for an f32 in a file (widened) or an answer (shortest f32 form); null when not finite.
Json f32_file_value(float value);
OrderedJson f32_answer_value(float value);

// A float in its shortest form as a debug text shows it ("0.3", "1.0").
std::string f32_debug(float value);
// A text as a debug form shows it: in double quotes with quotes and backslashes escaped.
std::string quoted_debug(std::string_view text);

// ---------------------------------------------------------------------------------------------------------------
// Strict record reading
// ---------------------------------------------------------------------------------------------------------------

// How a value is described in an "invalid type" message: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const OrderedJson& value);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(const OrderedJson& found, std::string_view expected);

util::Result<bool> strict_bool(const OrderedJson& v);
util::Result<std::string> strict_string(const OrderedJson& v);
util::Result<float> strict_f32(const OrderedJson& v);
util::Result<double> strict_f64(const OrderedJson& v);
util::Result<std::uint64_t> strict_u64(const OrderedJson& v);
util::Result<std::uint32_t> strict_u32(const OrderedJson& v);

// One key of a record: the reader is called with the key's value when the key is present.
struct StrictField {
  std::string_view key;
  bool required;
  std::function<util::Status(const OrderedJson&)> read;
};

// Reads an object by its fields: a value that is not an object fails with "invalid type: ..., expected struct
// {record_name}"; the present keys are read in document order (the first failure is the result); then the first
// missing required key in field order fails with "missing field `k`". Other keys are ignored.
util::Status read_strict_object(const OrderedJson& value, std::string_view record_name,
                                std::span<const StrictField> fields);

}  // namespace corvane::config
