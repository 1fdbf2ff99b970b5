/*
 * Turns a Range header into inclusive byte positions and maps file extensions to content types.
 * Parsing splits the text at its first dash, reads each side as a number, and only then compares
 * with the file size. Malformed text therefore gives the whole file under either rule, while a
 * well-formed range that does not fit follows the caller's RangeRules.
 */
#include "util/byte_range.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "util/utf8.h"

namespace corvane::util {
namespace {

// Decimal digits, with one leading "+" when allowed; none for anything else, also on overflow.
std::optional<std::uint64_t> read_number(std::string_view text, bool plus_sign) {
  if (plus_sign && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps: after 1844674407370955161 a digit 5 still
    // fits (UINT64_MAX), a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, std::uint64_t size, const RangeRules& rules) {
  constexpr std::string_view unit = "bytes=";
  const ByteRange whole{};
  const bool refuse = rules.outside_file == RangeOutsideFile::ShortenOrRefuse;
  const ByteRange outside = refuse ? ByteRange{ByteRange::Kind::Unsatisfiable} : whole;
  if (!header.starts_with(unit)) return whole;
  const std::string_view range = header.substr(unit.size());
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return whole;
  // A list ("0-1,5-6") or a second dash leaves a part that is no number.
  const std::string_view from = range.substr(0, dash);
  const std::string_view to = range.substr(dash + 1);
  // An empty file has no last byte; 0 avoids wrapping below zero, and both branches return before
  // a Partial could use it.
  const std::uint64_t end = size == 0 ? 0 : size - 1;
  std::uint64_t first = 0;
  std::uint64_t last = end;
  if (from.empty()) {  // the last n bytes
    const auto n = read_number(to, rules.plus_sign);
    if (!n) return whole;
    if (*n == 0 || size == 0) return outside;
    // For 1000 bytes, "bytes=-200" gives 800-999; "bytes=-5000" starts at 0.
    first = *n >= size ? 0 : size - *n;
  } else {
    const auto a = read_number(from, rules.plus_sign);
    if (!a) return whole;
    if (!to.empty()) {
      const auto b = read_number(to, rules.plus_sign);
      if (!b || *b < *a) return whole;
      // For 1000 bytes, "bytes=0-1500" is the whole file under WholeFile, and 0-999 under
      // ShortenOrRefuse.
      if (*b >= size && !refuse) return whole;
      last = std::min(end, *b);
    }
    if (*a >= size) return outside;
    first = *a;
  }
  // Here first <= last < size, so the length cannot wrap. With a cap of 100, 800-999 becomes
  // 800-899.
  if (rules.max_bytes > 0 && last - first + 1 > rules.max_bytes) last = first + rules.max_bytes - 1;
  return {ByteRange::Kind::Partial, first, last};
}

std::optional<std::string_view> media_content_type(std::string_view extension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".mp4", "audio/mp4"},
      {".m4a", "audio/mp4"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".flac", "audio/flac"},
      {".ogg", "audio/ogg"},
      {".aac", "audio/aac"},
      {".mkv", "video/x-matroska"},
      {".webm", "audio/webm"},
      {".wma", "audio/x-ms-wma"},
      {".opus", "audio/ogg"},
      {".webp", "image/webp"},
  }};
  const std::string lower = ascii_lower(extension);
  for (const auto& [ext, type] : kTypes)
    if (ext == lower) return type;
  return std::nullopt;
}

}  // namespace corvane::util
