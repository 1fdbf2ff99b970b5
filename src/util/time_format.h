// Time forms of the system. Times are nanosecond instants on the system clock (UTC); local forms use the
// process's time zone.
//   rfc3339            "2024-05-01T10:30:00.123+00:00": offset +00:00 (or "Z" on request); fraction digits 0, 3, 6
//                      or 9 (Auto: the fewest of these that show the value exactly)
//   format_time        strftime-like patterns: %Y %m %d %H %M %S %F (%Y-%m-%d) %T (%H:%M:%S) %R (%H:%M) %y %b %B
//                      %a %A %e %j %I %p %s %z (+0000) %:z (+00:00) %Z %f (9 digits) %.f (".123", fewest of 3/6/9,
//                      nothing when whole) %.3f %.6f %.9f %3f %6f %9f %% — "%Y-%m-%d_%H-%M" names meeting folders
//   parse_rfc3339 / parse_time read those forms back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::util {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class FractionDigits { Auto, None, Millis, Micros, Nanos };
enum class TimeZone { Utc, Local };

TimePoint now_utc();
TimePoint from_unix_millis(std::int64_t ms);
std::int64_t to_unix_millis(TimePoint t);

std::string rfc3339(TimePoint t, FractionDigits digits = FractionDigits::Auto, bool use_z = false);
std::string format_time(TimePoint t, std::string_view pattern, TimeZone zone = TimeZone::Utc);

// RFC 3339 with "T", "t" or a blank between date and time, "Z"/"z" or ±hh:mm, any number of fraction digits
// (beyond nanoseconds cut). Errors: "input contains invalid characters", "premature end of input",
// "input is out of range", "trailing input".
Result<TimePoint> parse_rfc3339(std::string_view text);

// A time read by a pattern of format_time's specifiers. Without an offset in the pattern the reading is naive:
// the wall-clock fields are taken as UTC and offset_seconds is empty.
struct ParsedTime {
  TimePoint wall;                       // the fields as if they were UTC
  std::optional<int> offset_seconds;    // the parsed offset east of UTC
  TimePoint utc() const { return wall - std::chrono::seconds(offset_seconds.value_or(0)); }
};
Result<ParsedTime> parse_time(std::string_view text, std::string_view pattern);

}  // namespace corvane::util
