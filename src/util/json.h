// JSON in the system's forms. Records keep their field order (OrderedJson); generic objects sort their keys
// (Json). Files are pretty (two-space indent, no trailing newline, raw UTF-8); command answers are compact.
// Doubles are written in shortest round-trip form keeping ".0"; non-finite numbers as null. An f32 field is
// written widened in files (0.2f -> 0.20000000298023224) and in its shortest f32 form in answers (0.2).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string to_pretty(const OrderedJson& value);
std::string to_pretty(const Json& value);
std::string to_compact(const OrderedJson& value);
std::string to_compact(const Json& value);

// The value to store for an f32 in a command answer: the double nearest to the f32's shortest decimal form.
double f32_for_answer(float value);
// The value to store for an f32 in a file: the f32 widened exactly.
inline double f32_widened(float value) { return static_cast<double>(value); }

// Parses a whole document; refuses trailing content and an object that names one key twice.
Result<OrderedJson> parse_strict(std::string_view text);

}  // namespace corvane::util
