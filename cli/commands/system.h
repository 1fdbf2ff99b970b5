// The system subcommands' shared pieces. `urlencode` percent-encodes a query value or path segment byte by byte
// of its UTF-8 form: ASCII letters, digits and "-._~" stay, every other byte becomes "%XX" (upper-case hex), so a
// space is %20 and "/" is %2F. Never fails.
#pragma once

#include <string>
#include <string_view>

namespace corvane::cli::commands::system {

std::string urlencode(std::string_view text);

}  // namespace corvane::cli::commands::system
