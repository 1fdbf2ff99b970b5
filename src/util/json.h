// JSON in the system's forms. Records keep their field order (OrderedJson); generic objects sort their keys
// (Json). Files are pretty (two-space indent, no trailing newline, raw UTF-8); command answers are compact.
// Doubles are written in shortest round-trip form keeping ".0" (1.0, 0.1, 1000000000000000.0, 0.00001) and in
// exponent form outside that range (1e16, 1e-6, 1.5e300: no "+", no leading zeros); non-finite numbers as null.
// An f32 field is written widened in files (0.2f -> 0.20000000298023224) and in its shortest f32 form in answers
// (0.2).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvane::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string to_pretty(const OrderedJson& value);
std::string to_pretty(const Json& value);
std::string to_compact(const OrderedJson& value);
std::string to_compact(const Json& value);

// Writes a compact document straight into a string, byte for byte as to_compact would write the same tree, for
// answers too large to build as a tree first. Calls must nest properly (a key before each member of an object);
// the writer does not check them.
class CompactJsonWriter {
 public:
  explicit CompactJsonWriter(std::string& out) : out_(out) {}

  CompactJsonWriter& begin_object();
  CompactJsonWriter& end_object();
  CompactJsonWriter& begin_array();
  CompactJsonWriter& end_array();
  CompactJsonWriter& key(std::string_view name);
  CompactJsonWriter& string(std::string_view value);  // invalid UTF-8 is written in its lossy form
  CompactJsonWriter& integer(std::int64_t value);
  CompactJsonWriter& number(double value);  // as a JSON double ("1.0"); non-finite as null
  // A value that is already compact JSON text, copied as it is (the caller answers for its form).
  CompactJsonWriter& raw(std::string_view json);

 private:
  void before_value();

  std::string& out_;
  std::vector<bool> first_;  // one entry an open container: nothing written in it yet
  bool after_key_ = false;
};

// The value to store for an f32 in a command answer: the double nearest to the f32's shortest decimal form.
double f32_for_answer(float value);
// The value to store for an f32 in a file: the f32 widened exactly.
inline double f32_widened(float value) { return static_cast<double>(value); }

// Parses a whole document; refuses trailing content, an object that names one key twice ("duplicate field `k`")
// and nesting deeper than 128. Syntax errors read "<what> at line L column C" ("expected value at line 1 column 1",
// "EOF while parsing an object at line 3 column 0", "trailing characters at line 1 column 4"). Integers keep
// their integer type (negative as int64, others as uint64); larger ones become doubles.
Result<OrderedJson> parse_strict(std::string_view text);

// A JSON value already written as text: one whole compact document, byte for byte what to_compact writes for the
// same tree. A large answer is written straight to text by its records' writers (CompactJsonWriter) and passed
// on as it is, so that no tree is built only to be written; a caller that inspects the value parses it.
class JsonText {
 public:
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string release() && { return std::move(text_); }
  Result<OrderedJson> parse() const { return parse_strict(text_); }

 private:
  std::string text_;
};

}  // namespace corvane::util
