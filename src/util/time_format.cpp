/*
 * Converts between nanosecond instants and their text forms. Writing goes through fields_of, which
 * splits an instant into calendar fields for one zone, and then prints those fields in a fixed
 * form or by a pattern. Reading runs a Scanner over the text from left to right, checks the
 * collected fields with valid_civil and only then lets from_civil build an instant. The first
 * failure ends a read, and its error text is returned.
 */
#include "util/time_format.h"

#include <cctype>
#include <ctime>

#include <fmt/format.h>

namespace corvane::util {
namespace {

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Calendar view of one instant. month and yearday count from 1 and weekday from 0 for Sunday, so
// month needs a minus one to index kMonths while weekday indexes kDays as it is.
struct Fields {
  int year, month, day, hour, minute, second, weekday, yearday;
  long nanos;
  int offset;  // seconds east of UTC
  std::string zone;
};

Fields fields_of(TimePoint t, TimeZone zone) {
  // floor, not a plain cast, keeps nanos between 0 and 999999999 before 1970 too: one nanosecond
  // before the epoch gives second -1 and nanos 999999999.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  long nanos = static_cast<long>((t - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (zone == TimeZone::Local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  Fields f{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday, tm.tm_yday + 1,
           nanos, zone == TimeZone::Local ? static_cast<int>(tm.tm_gmtoff) : 0,
           zone == TimeZone::Local && tm.tm_zone ? tm.tm_zone : "UTC"};
  return f;
}

// Cuts and never rounds, so 999999999 with 3 digits gives "999" and cannot carry into the seconds.
// The padding keeps leading zeros: 5000000 becomes "005000000" and then "005".
std::string fraction(long nanos, int digits) {
  std::string nine = fmt::format("{:09d}", nanos);
  return nine.substr(0, static_cast<std::size_t>(digits));
}

// Picks the shortest of the widths 0, 3, 6 and 9 that loses nothing: 120000000 gives 3, 1000 gives
// 6, 1500 gives 9.
int auto_digits(long nanos) {
  if (nanos == 0) return 0;
  if (nanos % 1000000 == 0) return 3;
  if (nanos % 1000 == 0) return 6;
  return 9;
}

std::string offset_text(int offset, bool colon) {
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off first so that both divisions work on a positive number: -19800 becomes
  // '-' and 19800, giving 5 hours and 330 % 60 = 30 minutes, "-05:30".
  int a = offset < 0 ? -offset : offset;
  return colon ? fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60)
               : fmt::format("{}{:02d}{:02d}", sign, a / 3600, (a / 60) % 60);
}

// Expects fields that valid_civil has passed; an impossible day such as 30 February would
// otherwise roll into March unnoticed. nanos may exceed one second, since it is simply added.
TimePoint from_civil(int y, int m, int d, int hh, int mm, int ss, long nanos) {
  using namespace std::chrono;
  auto days = sys_days(year(y) / month(static_cast<unsigned>(m)) / day(static_cast<unsigned>(d)));
  return TimePoint(days.time_since_epoch() + hours(hh) + minutes(mm) + seconds(ss) + nanoseconds(nanos));
}

bool valid_civil(int y, int m, int d, int hh, int mm, int ss) {
  using namespace std::chrono;
  // Second 60 passes here for leap seconds; parse_rfc3339 folds it into the time and parse_time
  // turns it down itself. The day's upper bound is left to ok(), which knows month lengths and
  // leap years. Negative times are not tested, as Scanner::digits yields none.
  if (m < 1 || m > 12 || d < 1 || hh > 23 || mm > 59 || ss > 60) return false;
  return (year(y) / month(static_cast<unsigned>(m)) / day(static_cast<unsigned>(d))).ok();
}

// Cursor over the text being read; p_ only moves forward. A failed step may already have consumed
// characters, so callers give up instead of trying another form. The viewed text must outlive the
// scanner.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return p_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[p_]; }
  // Takes at most max digits and leaves further ones for the next step; equal min and max mean a
  // fixed width. "20" for four digits is a premature end, "20x4" an invalid character. No sign is
  // accepted. With the widths used here, at most four, out cannot overflow.
  Status digits(int min, int max, int& out) {
    int n = 0;
    out = 0;
    while (n < max && !done() && s_[p_] >= '0' && s_[p_] <= '9') {
      out = out * 10 + (s_[p_] - '0');
      ++p_;
      ++n;
    }
    if (n < min) return fail(done() ? "premature end of input" : "input contains invalid characters");
    return {};
  }
  Status literal(char c) {
    if (done()) return fail("premature end of input");
    if (s_[p_] != c) return fail("input contains invalid characters");
    ++p_;
    return {};
  }
  // "." then one or more digits; nanoseconds, extra digits cut.
  Status fraction(long& nanos, bool required_dot, int exact = 0) {
    nanos = 0;
    if (peek() != '.') {
      if (required_dot) return fail(done() ? "premature end of input" : "input contains invalid characters");
      return {};
    }
    ++p_;
    int n = 0;
    while (!done() && s_[p_] >= '0' && s_[p_] <= '9') {
      // Digits past the ninth are consumed but not added, which also keeps nanos below one second.
      if (n < 9) nanos = nanos * 10 + (s_[p_] - '0');
      ++n;
      ++p_;
      // With exact set, reading stops at that count, so ".1234" read with 3 leaves the "4" to the
      // next pattern element.
      if (exact && n == exact) break;
    }
    if (n == 0 || (exact && n != exact)) return fail(done() ? "premature end of input" : "input contains invalid characters");
    // Scales short fractions to nanoseconds: ".5" gives nanos 5 and n 1, and eight multiplications
    // make it 500000000.
    for (int k = n; k < 9; ++k) nanos *= 10;
    return {};
  }
  // Accepts Z in either case, or a sign with two-digit hours and minutes, the colon optional
  // unless required. "-05:30" gives -(5 * 3600 + 30 * 60) = -19800. out is set only on success.
  Status offset(int& out, bool colon_required) {
    if (peek() == 'Z' || peek() == 'z') {
      ++p_;
      out = 0;
      return {};
    }
    if (done()) return fail("premature end of input");
    int sign = peek() == '+' ? 1 : peek() == '-' ? -1 : 0;
    if (!sign) return fail("input contains invalid characters");
    ++p_;
    int hh = 0, mm = 0;
    if (auto st = digits(2, 2, hh); !st) return st;
    if (peek() == ':') {
      ++p_;
    } else if (colon_required) {
      return fail(done() ? "premature end of input" : "input contains invalid characters");
    }
    if (auto st = digits(2, 2, mm); !st) return st;
    if (hh > 23 || mm > 59) return fail("input is out of range");
    out = sign * (hh * 3600 + mm * 60);
    return {};
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

TimePoint now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }
TimePoint from_unix_millis(std::int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }
// floor keeps instants before 1970 in the right millisecond: -1 ns becomes -1 ms, where truncation
// would give 0.
std::int64_t to_unix_millis(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

std::string rfc3339(TimePoint t, FractionDigits digits, bool use_z) {
  Fields f = fields_of(t, TimeZone::Utc);
  int n = 0;
  switch (digits) {
    case FractionDigits::Auto: n = auto_digits(f.nanos); break;
    case FractionDigits::None: n = 0; break;
    case FractionDigits::Millis: n = 3; break;
    case FractionDigits::Micros: n = 6; break;
    case FractionDigits::Nanos: n = 9; break;
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", f.year, f.month, f.day, f.hour, f.minute,
                                f.second);
  if (n) out += "." + fraction(f.nanos, n);
  out += use_z ? "Z" : "+00:00";
  return out;
}

std::string format_time(TimePoint t, std::string_view pattern, TimeZone zone) {
  Fields f = fields_of(t, zone);
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 >= pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    char c = pattern[++i];
    if (c == '.' || c == ':' || (c >= '1' && c <= '9')) {
      std::string directive(1, c);
      // Collects up to three characters, stopping after a letter: "%.3f" gives ".3f" and "%3fZ"
      // gives "3f", leaving the Z as text. Sequences not known below are written back with their
      // '%'.
      while (i + 1 < pattern.size() && directive.size() < 3 && !std::isalpha(static_cast<unsigned char>(directive.back())))
        directive.push_back(pattern[++i]);
      if (directive == ".f") {
        int n = auto_digits(f.nanos);
        if (n) out += "." + fraction(f.nanos, n);
      } else if (directive == ".3f" || directive == ".6f" || directive == ".9f") {
        out += "." + fraction(f.nanos, directive[1] - '0');
      } else if (directive == "3f" || directive == "6f" || directive == "9f") {
        out += fraction(f.nanos, directive[0] - '0');
      } else if (directive == ":z") {
        out += offset_text(f.offset, true);
      } else {
        out += "%" + directive;
      }
      continue;
    }
    switch (c) {
      case 'Y': out += fmt::format("{:04d}", f.year); break;
      case 'y': out += fmt::format("{:02d}", f.year % 100); break;
      case 'm': out += fmt::format("{:02d}", f.month); break;
      case 'd': out += fmt::format("{:02d}", f.day); break;
      case 'e': out += fmt::format("{:2d}", f.day); break;
      case 'H': out += fmt::format("{:02d}", f.hour); break;
      // Twelve-hour clock: hours 0 and 12 both print as 12, and 13 prints as 01.
      case 'I': out += fmt::format("{:02d}", f.hour % 12 == 0 ? 12 : f.hour % 12); break;
      case 'p': out += f.hour < 12 ? "AM" : "PM"; break;
      case 'M': out += fmt::format("{:02d}", f.minute); break;
      case 'S': out += fmt::format("{:02d}", f.second); break;
      case 'j': out += fmt::format("{:03d}", f.yearday); break;
      case 'F': out += fmt::format("{:04d}-{:02d}-{:02d}", f.year, f.month, f.day); break;
      case 'T': out += fmt::format("{:02d}:{:02d}:{:02d}", f.hour, f.minute, f.second); break;
      case 'R': out += fmt::format("{:02d}:{:02d}", f.hour, f.minute); break;
      case 'b': out += std::string(kMonths[f.month - 1]).substr(0, 3); break;
      case 'B': out += kMonths[f.month - 1]; break;
      case 'a': out += std::string(kDays[f.weekday]).substr(0, 3); break;
      case 'A': out += kDays[f.weekday]; break;
      case 'f': out += fraction(f.nanos, 9); break;
      case 'z': out += offset_text(f.offset, false); break;
      case 'Z': out += f.zone; break;
      case 's': out += std::to_string(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count()); break;
      case '%': out.push_back('%'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      default: out.push_back('%'); out.push_back(c); break;
    }
  }
  return out;
}

Result<TimePoint> parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  int y, mo, d, h, mi, s, offset = 0;
  long nanos = 0;
  if (auto st = sc.digits(4, 4, y); !st) return std::unexpected(st.error());
  if (auto st = sc.literal('-'); !st) return std::unexpected(st.error());
  if (auto st = sc.digits(2, 2, mo); !st) return std::unexpected(st.error());
  if (auto st = sc.literal('-'); !st) return std::unexpected(st.error());
  if (auto st = sc.digits(2, 2, d); !st) return std::unexpected(st.error());
  if (sc.done()) return fail("premature end of input");
  if (sc.peek() != 'T' && sc.peek() != 't' && sc.peek() != ' ') return fail("input contains invalid characters");
  (void)sc.literal(sc.peek());
  if (auto st = sc.digits(2, 2, h); !st) return std::unexpected(st.error());
  if (auto st = sc.literal(':'); !st) return std::unexpected(st.error());
  if (auto st = sc.digits(2, 2, mi); !st) return std::unexpected(st.error());
  if (auto st = sc.literal(':'); !st) return std::unexpected(st.error());
  if (auto st = sc.digits(2, 2, s); !st) return std::unexpected(st.error());
  if (auto st = sc.fraction(nanos, false); !st) return std::unexpected(st.error());
  if (auto st = sc.offset(offset, true); !st) return std::unexpected(st.error());
  if (!sc.done()) return fail("trailing input");
  if (!valid_civil(y, mo, d, h, mi, s)) return fail("input is out of range");
  // A leap second reads as the last nanosecond-precise moment of its minute.
  if (s == 60) {
    s = 59;
    nanos += 1000000000L;
  }
  // The fields are wall-clock time at the given offset, so UTC is that reading minus the offset:
  // 10:30 at +02:00 is 08:30.
  return from_civil(y, mo, d, h, mi, s, nanos) - std::chrono::seconds(offset);
}

Result<ParsedTime> parse_time(std::string_view text, std::string_view pattern) {
  Scanner sc(text);
  // Fields the pattern does not name keep these values, so "%H:%M" on "9:05" yields 1970-01-01
  // 09:05.
  int y = 1970, mo = 1, d = 1, h = 0, mi = 0, s = 0;
  long nanos = 0;
  std::optional<int> offset;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    Status st;
    if (pattern[i] != '%' || i + 1 >= pattern.size()) {
      st = sc.literal(pattern[i]);
    } else {
      char c = pattern[++i];
      std::string directive(1, c);
      if (c == '.' || c == ':' || (c >= '1' && c <= '9')) {
        while (i + 1 < pattern.size() && directive.size() < 3 && !std::isalpha(static_cast<unsigned char>(directive.back())))
          directive.push_back(pattern[++i]);
      }
      int off = 0;
      // Month, day and time parts may have one digit or two, but the year needs four. Only the
      // specifiers in this chain can be read; others that format_time writes, such as %b or %s,
      // end in the format error.
      if (directive == "Y") st = sc.digits(4, 4, y);
      else if (directive == "m") st = sc.digits(1, 2, mo);
      else if (directive == "d") st = sc.digits(1, 2, d);
      else if (directive == "H") st = sc.digits(1, 2, h);
      else if (directive == "M") st = sc.digits(1, 2, mi);
      else if (directive == "S") st = sc.digits(1, 2, s);
      else if (directive == "F") {
        st = sc.digits(4, 4, y);
        if (st) st = sc.literal('-');
        if (st) st = sc.digits(1, 2, mo);
        if (st) st = sc.literal('-');
        if (st) st = sc.digits(1, 2, d);
      } else if (directive == "T" || directive == "R") {
        st = sc.digits(1, 2, h);
        if (st) st = sc.literal(':');
        if (st) st = sc.digits(1, 2, mi);
        if (st && directive == "T") st = sc.literal(':');
        if (st && directive == "T") st = sc.digits(1, 2, s);
      } else if (directive == ".f") st = sc.fraction(nanos, false);
      else if (directive == ".3f" || directive == ".6f" || directive == ".9f") st = sc.fraction(nanos, true, directive[1] - '0');
      else if (directive == "z") {
        st = sc.offset(off, false);
        // The offset is recorded and not applied to the fields; ParsedTime::utc() does the
        // subtraction.
        offset = off;
      } else if (directive == ":z") {
        st = sc.offset(off, true);
        offset = off;
      } else if (directive == "%") st = sc.literal('%');
      else st = fail("bad or unsupported format string");
    }
    if (!st) return std::unexpected(st.error());
  }
  if (!sc.done()) return fail("trailing input");
  if (!valid_civil(y, mo, d, h, mi, s) || s == 60) return fail("input is out of range");
  return ParsedTime{from_civil(y, mo, d, h, mi, s, nanos), offset};
}

}  // namespace corvane::util
