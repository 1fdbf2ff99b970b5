// Small text helpers of the command-line client: UTF-8 validity, trimming of Unicode white space and counting
// or cutting by characters (code points) rather than bytes. Pure functions, safe on any thread. Invalid UTF-8
// is never repaired here: callers check `is_valid_utf8` first where it matters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::cli::support {

bool is_valid_utf8(std::string_view text);

// Removes Unicode white space (the White_Space property) at both ends.
std::string_view trim(std::string_view text);

// The text without any Unicode white space character (bytes that are not valid UTF-8 are kept as they are).
std::string remove_white_space(std::string_view text);

// The number of code points of valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The first `count` code points of valid UTF-8 text (the whole text when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace corvane::cli::support
