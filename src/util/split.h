// Splitting a text at every occurrence of one separator character, keeping empty pieces: "a,,b" gives "a", "",
// "b"; "" gives one empty piece; nothing is trimmed. The pieces view the caller's text. Pure.
#pragma once

#include <string_view>
#include <vector>

namespace corvane::util {

std::vector<std::string_view> split_keeping_empty(std::string_view text, char separator);

}  // namespace corvane::util
