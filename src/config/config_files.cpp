/*
 * Reads, checks and writes JSON config files and turns their values into typed ones or into error
 * texts. Reading passes through text, parser and document, keeping "no file text" (success with an
 * empty optional) apart from a failure. Saving first copies existing text that the caller's test
 * rejects to a backup, then writes through a uniquely named temporary. Values can be read in two
 * ways: the `key_` functions answer empty for an absent or mistyped key, while the `strict_`
 * functions return a message naming what was found and what was expected, which the record readers
 * pass on.
 */
#include "config/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "config/app_paths.h"
#include "util/bounded_read.h"
#include "util/durable_write.h"

namespace corvane::config {
namespace {

// nlohmann's messages read "[json.exception.parse_error.101] parse error at line 1, column 5: <fault>"; the
// system's form is "<fault> at line 1 column 5".
std::string reword_parse_error(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  constexpr std::string_view at = "parse error at line ";
  // Text that does not have this shape is returned as it is, less the bracketed tag if it had one.
  if (what.starts_with(at)) {
    std::string_view rest = what.substr(at.size());
    auto comma = rest.find(", column ");
    auto colon = rest.find(": ");
    // The order test matters for the subtraction below, which would wrap if the colon came first.
    // Taking the first ": " leaves later colons inside the fault text alone.
    if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon) {
      std::string line(rest.substr(0, comma));
      std::string column(rest.substr(comma + 9, colon - comma - 9));
      return std::string(rest.substr(colon + 2)) + " at line " + line + " column " + column;
    }
  }
  return std::string(what);
}

// Without a precision, to_chars writes the fewest digits that read back as the same double,
// whatever the locale: 0.1 gives "0.1".
std::string shortest(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

// The pointer refers into `doc` and is good only while `doc` lives unchanged. A document that is
// not an object answers null like an absent key, so the `key_` functions need no check of their
// own.
const OrderedJson* find_key(const OrderedJson& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(std::string(key));
  return it == doc.end() ? nullptr : &*it;
}

}  // namespace

util::Result<std::optional<std::string>> read_config_text(const std::filesystem::path& file) {
  return util::read_bounded_regular_file(file);
}

util::Result<OrderedJson> parse_config_value(std::string_view text) {
  try {
    // The library reports bad JSON by throwing; the catch turns that into an error result, so
    // callers handle one kind of failure.
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return util::fail(reword_parse_error(e.what()));
  }
}

util::Result<OrderedJson> parse_config_strict(std::string_view text) {
  auto parsed = util::parse_strict(text);
  // Reworded in the same way as the plain parser's errors, so a message does not show which parser
  // was used.
  if (!parsed) return util::fail(reword_parse_error(parsed.error()));
  return parsed;
}

// Takes the path of the file and creates its parent directories, not the file.
util::Status create_config_dir(const std::filesystem::path& file) {
  if (auto made = util::create_private_dirs(file.parent_path()); !made) {
    return util::fail("Failed to create config directory: " + made.error());
  }
  return util::ok();
}

util::Status write_config_file(const std::filesystem::path& file, std::string_view temp_name, std::string_view text,
                               std::string_view write_error_prefix) {
  if (auto dir = create_config_dir(file); !dir) return dir;
  if (auto written = util::durable_atomic_write(file, temp_name, text); !written) {
    // The prefix is joined on directly, so it must bring its own separator, as save_config_text
    // does with ": ".
    return util::fail(std::string(write_error_prefix) + written.error());
  }
  return util::ok();
}

util::Result<std::optional<OrderedJson>> read_config_document(const std::filesystem::path& file,
                                                              std::string_view what, ConfigParse parse) {
  auto text = read_config_text(file);
  if (!text) return util::fail("Failed to read " + std::string(what) + ": " + text.error());
  // No text is a success without a document, so a caller can fall back to defaults here and still
  // report a real read or parse failure.
  if (!*text) return std::optional<OrderedJson>();
  auto value = parse == ConfigParse::Strict ? parse_config_strict(**text) : parse_config_value(**text);
  if (!value) return util::fail("Failed to parse " + std::string(what) + ": " + value.error());
  return std::optional<OrderedJson>(std::move(*value));
}

util::Result<std::optional<OrderedJson>> read_config_document(const ConfigFile& config, ConfigParse parse) {
  auto path = get_config_file_path(config.file_name);
  if (!path) return util::fail(path.error());
  return read_config_document(*path, config.what, parse);
}

util::Status save_config_text(const ConfigFile& config, std::string_view text,
                              const std::function<bool(std::string_view)>& reads_well) {
  auto path = get_config_file_path(config.file_name);
  if (!path) return util::fail(path.error());
  // The backup has to come before the write, which replaces the only other copy of that text. It
  // is made when the file could be read, the caller gave a test and the test rejects the text. If
  // the backup fails, the save stops and the existing file stays as it is.
  if (auto existing = read_config_text(*path); existing && *existing && reads_well && !reads_well(**existing)) {
    if (auto kept = keep_malformed_copy(*path, **existing); !kept) return kept;
  }
  return write_config_file(*path, util::unique_temp_name(config.file_name), text,
                           "Failed to write " + std::string(config.what) + ": ");
}

// Turns a status into an answer: success becomes JSON null, a failure keeps its message.
util::Result<OrderedJson> null_answer(const util::Status& status) {
  if (!status) return util::fail(status.error());
  return OrderedJson(nullptr);
}

util::Status keep_malformed_copy(const std::filesystem::path& file, std::string_view text) {
  // Appended to the full name, so "a.json" is kept as "a.json.bak" in the same directory.
  const std::string backup_name = file.filename().string() + ".bak";
  const auto backup = file.parent_path() / backup_name;
  if (auto written = util::durable_atomic_write(backup, util::unique_temp_name(backup_name), text); !written) {
    return util::fail("Failed to keep malformed config as " + backup_name + ": " + written.error());
  }
  return util::ok();
}

std::optional<bool> key_bool(const OrderedJson& doc, std::string_view key) {
  const auto* v = find_key(doc, key);
  // Nothing is converted: the string "true" or the number 1 counts as no value.
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> key_string(const OrderedJson& doc, std::string_view key) {
  const auto* v = find_key(doc, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<float> key_f32(const OrderedJson& doc, std::string_view key) {
  const auto* v = find_key(doc, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Integers are accepted too. The value is read as a double and narrowed, so it is rounded to the
  // nearest float.
  return static_cast<float>(v->get<double>());
}

std::optional<std::uint64_t> key_u64(const OrderedJson& doc, std::string_view key) {
  const auto* v = find_key(doc, key);
  if (v == nullptr) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // int64 maximum would turn negative if read as signed. A negative number, or a float such as
  // 5.0, gives empty.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

Json f32_file_value(float value) {
  // JSON has no notation for NaN or infinity, so both become null.
  if (!std::isfinite(value)) return nullptr;
  return util::f32_widened(value);
}

OrderedJson f32_answer_value(float value) {
  if (!std::isfinite(value)) return nullptr;
  return util::f32_for_answer(value);
}

std::string f32_debug(float value) {
  // NaN and infinity must be handled before the ".0" step, which would otherwise turn "inf" into
  // "inf.0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, res.ptr);
  // Marks whole numbers as floating point: 1 becomes "1.0", while "0.5" and "1e+20" already
  // contain a point or an exponent and stay.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Just the quote and the backslash are escaped; other characters, line breaks included, go
    // through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string describe_json_value(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case OrderedJson::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case OrderedJson::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case OrderedJson::value_t::number_float: return "floating point `" + shortest(value.get<double>()) + "`";
    // dump() supplies the surrounding quotes and the JSON escapes.
    case OrderedJson::value_t::string: return "string " + value.dump();
    case OrderedJson::value_t::array: return "sequence";
    case OrderedJson::value_t::object: return "map";
    default: return "value";
  }
}

// A string "x" where a boolean is wanted gives: invalid type: string "x", expected a boolean.
std::string invalid_type(const OrderedJson& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

util::Result<bool> strict_bool(const OrderedJson& v) {
  if (!v.is_boolean()) return util::fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

util::Result<std::string> strict_string(const OrderedJson& v) {
  if (!v.is_string()) return util::fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

util::Result<float> strict_f32(const OrderedJson& v) {
  // Whole numbers pass as well, so 3 is read as 3.0.
  if (!v.is_number()) return util::fail(invalid_type(v, "f32"));
  return static_cast<float>(v.get<double>());
}

util::Result<double> strict_f64(const OrderedJson& v) {
  if (!v.is_number()) return util::fail(invalid_type(v, "f64"));
  return v.get<double>();
}

util::Result<std::uint64_t> strict_u64(const OrderedJson& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    // A negative integer has the right type but a bad value, hence the other wording: -1 gives
    // "invalid value", whereas 1.5 falls through to "invalid type".
    return util::fail("invalid value: integer `" + std::to_string(n) + "`, expected u64");
  }
  return util::fail(invalid_type(v, "u64"));
}

util::Result<std::uint32_t> strict_u32(const OrderedJson& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // Each value is compared in its own signedness, so neither a negative nor a very large one
    // wraps into range. 4294967295 fits; 4294967296 and -1 are refused, and the message shows the
    // number as it was written.
    bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                       : (v.get<std::int64_t>() >= 0 &&
                                          v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max());
    if (fits) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    std::string shown = v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>())
                                               : std::to_string(v.get<std::int64_t>());
    return util::fail("invalid value: integer `" + shown + "`, expected u32");
  }
  return util::fail(invalid_type(v, "u32"));
}

// Walks the document rather than the field list, so unknown keys are ignored and the first bad
// value in document order is reported. Missing fields are looked for afterwards, so a mistyped
// value is reported ahead of a missing one. Fields read before a failure have already had their
// `read` called.
util::Status read_strict_object(const OrderedJson& value, std::string_view record_name,
                                std::span<const StrictField> fields) {
  if (!value.is_object()) return util::fail(invalid_type(value, "struct " + std::string(record_name)));
  std::vector<bool> seen(fields.size(), false);
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (size_t i = 0; i < fields.size(); ++i) {
      // The scan goes on after a match, so two entries with the same key would both be read.
      if (fields[i].key != it.key()) continue;
      seen[i] = true;
      if (auto read = fields[i].read(it.value()); !read) return read;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return util::fail("missing field `" + std::string(fields[i].key) + "`");
  }
  return util::ok();
}

// Also accepts a record written as an array, where element i goes to fields[i]; reordering the
// field list therefore changes how such arrays are read. The length must match exactly, and
// `required` plays no part. With three fields, two elements fail as "invalid length 2" and four as
// "invalid length 4".
util::Status read_strict_record(const OrderedJson& value, std::string_view record_name,
                                std::span<const StrictField> fields) {
  if (!value.is_array()) return read_strict_object(value, record_name, fields);
  const std::size_t n = value.size();
  if (n < fields.size()) {
    return util::fail(fmt::format("invalid length {}, expected struct {} with {} elements", n, record_name,
                                  fields.size()));
  }
  if (n > fields.size()) return util::fail(fmt::format("invalid length {}, expected fewer elements in array", n));
  for (std::size_t i = 0; i < n; ++i) {
    if (auto read = fields[i].read(value[i]); !read) return read;
  }
  return util::ok();
}

}  // namespace corvane::config
