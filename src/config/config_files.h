// Conventions shared by the small JSON settings files of the application-data folder: reading a file that may be
// missing, parsing it leniently (any JSON value, key by key) or strictly (a record's own reader, with
// "missing field `x`" / "invalid type: ..., expected ..." / "duplicate field `x`" messages), creating the folder,
// replacing a file durably, and keeping a malformed file as "<name>.bak" before an update replaces it. On top of
// these, the steps every settings unit shares: load a record with its "Failed to read/parse {what}: " prefixes, save
// its text durably with "Failed to write {what}: ", the tolerant read-change-write of an update, the strict field
// readers, and the command answer forms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane::config {

using util::Json;
using util::OrderedJson;

// The whole text of a settings file; nullopt when the file does not exist. A file that exists but cannot be read
// gives the operating-system error text; something that is not a regular file (a FIFO, a device) gives "not a
// regular file", a file above 16 MiB "larger than 16777216 bytes" (util/bounded_read.h).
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

// ---------------------------------------------------------------------------------------------------------------
// Loading and saving a settings record
// ---------------------------------------------------------------------------------------------------------------

// A settings file of the application-data folder and the words its errors name it by: "custom words config" gives
// "Failed to read custom words config: ...", "Failed to parse custom words config: ..." and
// "Failed to write custom words config: ...".
struct ConfigFile {
  std::string_view file_name;
  std::string_view what;
};

// How a file's text becomes a document: PerKey takes any JSON (a repeated key keeps its last value) for a reader
// that picks the keys it knows; Strict refuses a repeated key, for a record's own strict reader.
enum class ConfigParse { PerKey, Strict };

// The parsed document of `file`; nullopt when the file does not exist. Errors: "Failed to read {what}: {os error}",
// "Failed to parse {what}: {fault}".
util::Result<std::optional<OrderedJson>> read_config_document(const std::filesystem::path& file,
                                                              std::string_view what, ConfigParse parse);

// Resolves the file in the application-data folder (that error is passed on as it is) and reads it as above.
util::Result<std::optional<OrderedJson>> read_config_document(const ConfigFile& config, ConfigParse parse);

// The record stored in the file, `defaults` when the file does not exist. `from_value` turns the document into the
// record: a per-key reader returning the record, or a strict reader returning util::Result of it, whose error is
// given as "Failed to parse {what}: {error}".
template <class T, class FromValue>
util::Result<T> load_config_record(const ConfigFile& config, ConfigParse parse, T defaults, FromValue from_value) {
  auto doc = read_config_document(config, parse);
  if (!doc) return util::fail(doc.error());
  if (!*doc) return defaults;
  if constexpr (std::is_same_v<std::invoke_result_t<FromValue, const OrderedJson&>, util::Result<T>>) {
    auto record = from_value(**doc);
    if (!record) return util::fail("Failed to parse " + std::string(config.what) + ": " + record.error());
    return record;
  } else {
    return T(from_value(**doc));
  }
}

// Resolves the file in the application-data folder and replaces it durably with `text` (folder created first).
// An existing file whose text `reads_well` refuses is first kept as "<name>.bak" (keep_malformed_copy), so a save
// never destroys the only copy of settings the user may still want. Errors: the path error as it is,
// keep_malformed_copy's, create_config_dir's, "Failed to write {what}: {os error}".
util::Status save_config_text(const ConfigFile& config, std::string_view text,
                              const std::function<bool(std::string_view)>& reads_well);

// save_config_text for a record whose loader reads the file with `parse` and `from_value` (as load_config_record
// takes them): an existing file that loader would refuse is kept as "<name>.bak" before it is replaced.
template <class FromValue>
util::Status save_config_record(const ConfigFile& config, ConfigParse parse, std::string_view text,
                                FromValue from_value) {
  return save_config_text(config, text, [&](std::string_view existing) {
    auto value = parse == ConfigParse::Strict ? parse_config_strict(existing) : parse_config_value(existing);
    if (!value) return false;
    if constexpr (requires { from_value(*value).has_value(); }) {
      return from_value(*value).has_value();
    } else {
      return true;
    }
  });
}

// The record read from an existing file that update steps start from: the strict reading, or the record's defaults
// with the file's text when the file exists but does not read as the record (so it can be kept before it is
// replaced). A missing or unreadable file gives the defaults alone.
template <class T>
struct TolerantRecord {
  T record;
  std::optional<std::string> malformed_text;
};

template <class T, class FromJsonStrict>
TolerantRecord<T> read_record_tolerant(const std::filesystem::path& file, FromJsonStrict from_json_strict) {
  auto text = read_config_text(file);
  if (!text || !*text) return {};
  auto value = parse_config_strict(**text);
  if (!value) return {T{}, std::move(**text)};
  util::Result<T> record = from_json_strict(*value);
  if (!record) return {T{}, std::move(**text)};
  return {std::move(*record), std::nullopt};
}

// One read-change-write step on a record file (the caller holds the file's lock): the tolerant reading, then
// `change` (giving the next record, or util::Result of it whose error ends the step with nothing written), then a
// malformed file kept as "<name>.bak", then `write(file, next)`.
template <class T, class FromJsonStrict, class Change, class Write>
util::Status update_record_file(const std::filesystem::path& file, FromJsonStrict from_json_strict, Change change,
                                Write write) {
  auto current = read_record_tolerant<T>(file, from_json_strict);
  util::Result<T> next = change(std::move(current.record));
  if (!next) return util::fail(next.error());
  if (current.malformed_text) {
    if (auto kept = keep_malformed_copy(file, *current.malformed_text); !kept) return kept;
  }
  return write(file, *next);
}

// The hook that nlohmann's get<T>() calls: the strict reading, its error thrown as std::invalid_argument.
template <class T>
void assign_or_throw(util::Result<T> parsed, T& out) {
  if (!parsed) throw std::invalid_argument(parsed.error());
  out = std::move(*parsed);
}

// Command answers: the record in its answer form (the record's own `to_answer`, found beside its type), or null
// for a step that gives nothing back; a failure passes its text on unchanged.
template <class T>
util::Result<OrderedJson> record_answer(const util::Result<T>& record) {
  if (!record) return util::fail(record.error());
  return to_answer(*record);
}
util::Result<OrderedJson> null_answer(const util::Status& status);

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

// A reader of a sequence whose every element `read` accepts (one of the strict_* readers or a record reader
// returning util::Result); a value that is not an array fails with "invalid type: ..., expected a sequence", an
// element with the element's error.
template <class Read>
auto sequence_of(Read read) {
  return [read](const OrderedJson& value) -> util::Result<std::vector<typename decltype(read(value))::value_type>> {
    using Item = typename decltype(read(value))::value_type;
    if (!value.is_array()) return util::fail(invalid_type(value, "a sequence"));
    std::vector<Item> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = read(element);
      if (!item) return util::fail(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  };
}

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

// Reads a record that may come as an object (as read_strict_object) or as a sequence holding exactly one value
// per field in field order, each passed to its field's reader. A shorter sequence fails with "invalid length {n},
// expected struct {record_name} with {fields} elements", a longer one with "invalid length {n}, expected fewer
// elements in array"; any other JSON type with "invalid type: ..., expected struct {record_name}".
util::Status read_strict_record(const OrderedJson& value, std::string_view record_name,
                                std::span<const StrictField> fields);

// The field `key` read by `read` (one of the strict_* readers or a record reader returning util::Result) into
// `out`.
template <class T, class Read>
StrictField strict_field(std::string_view key, bool required, T& out, Read read) {
  return {key, required, [&out, read](const OrderedJson& v) -> util::Status {
            auto r = read(v);
            if (!r) return util::fail(r.error());
            out = std::move(*r);
            return util::ok();
          }};
}

// An optional field that may also be null: null leaves `out` empty, any other value is read by `read`.
template <class T, class Read>
StrictField nullable_field(std::string_view key, std::optional<T>& out, Read read) {
  return {key, false, [&out, read](const OrderedJson& v) -> util::Status {
            if (v.is_null()) return util::ok();
            auto r = read(v);
            if (!r) return util::fail(r.error());
            out = std::move(*r);
            return util::ok();
          }};
}

}  // namespace corvane::config
