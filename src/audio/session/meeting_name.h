// A meeting name as the user gives it (at the start of a recording or by renaming the running one), made fit to
// keep: every control character (U+0000–U+001F, U+007F–U+009F) is dropped, so no reader that stops at a NUL sees
// a shorter name than the row holds, and the rest is cut to its first 500 characters (Unicode scalar values),
// never inside a character. Bytes that are not UTF-8 become U+FFFD first. No state, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::audio::session {

inline constexpr std::size_t MAX_MEETING_NAME_CHARS = 500;

std::string clean_meeting_name(std::string_view name);

}  // namespace corvane::audio::session
