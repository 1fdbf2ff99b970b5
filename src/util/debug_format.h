// The debug form of values in log lines and messages: a text in double quotes with its special characters
// escaped ("a\"b\n"), an optional as None or Some(…), a list in square brackets with ", " between items,
// booleans as true/false and floats in their debug form (1.0, 1e16).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/number_format.h"

namespace corvane::util {

// "\"" + text with \\, \", \n, \r, \t, \0 and other control characters (\u{1b}) escaped + "\"". Invalid UTF-8
// bytes are shown as \x escapes.
std::string debug_str(std::string_view text);

inline std::string debug_form(std::string_view text) { return debug_str(text); }
inline std::string debug_form(const std::string& text) { return debug_str(text); }
inline std::string debug_form(const char* text) { return debug_str(text); }
inline std::string debug_form(bool value) { return value ? "true" : "false"; }
inline std::string debug_form(double value) { return debug_f64(value); }
inline std::string debug_form(float value) { return debug_f32(value); }
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
std::string debug_form(I value) {
  return std::to_string(value);
}

template <class T>
std::string debug_form(const std::optional<T>& value) {
  return value ? "Some(" + debug_form(*value) + ")" : std::string("None");
}

template <class T>
std::string debug_form(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += debug_form(values[i]);
  }
  return out + "]";
}

}  // namespace corvane::util
