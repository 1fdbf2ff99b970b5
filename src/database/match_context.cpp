// The search's texts: the snippet around a match (in characters, on the lower-cased text) and the LIKE pattern of
// a query.
#include <algorithm>
#include <string>

#include "database/transcripts_repository.h"
#include "util/utf8.h"

namespace corvane::database {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The snippet of a text of `length` characters whose lower-cased form holds the needle (`needle_length`
// characters) at character `found` (npos: nowhere); `piece(start, count)` gives the text's own characters.
template <class Piece>
std::string snippet(std::size_t found, std::size_t needle_length, std::size_t length, Piece&& piece) {
  constexpr std::size_t kSide = 100;
  constexpr std::size_t kNoMatchChars = 200;
  if (found == std::string::npos) return piece(0, std::min(length, kNoMatchChars));
  const std::size_t start = found > kSide ? found - kSide : 0;
  const std::size_t end = found + needle_length + kSide;
  std::string out;
  if (found > kSide) out += "...";
  if (start < length) out += piece(start, std::min(end, length) - start);
  if (end < length) out += "...";
  return out;
}

}  // namespace

std::string get_match_context(std::string_view text, std::string_view query) {
  // ASCII lower-cases byte for byte, so characters are bytes: most segments take this way, without decoding.
  if (is_ascii(text) && is_ascii(query)) {
    const std::string needle = util::ascii_lower(query);
    return snippet(util::ascii_lower(text).find(needle), needle.size(), text.size(),
                   [&](std::size_t start, std::size_t count) { return std::string(text.substr(start, count)); });
  }
  const std::u32string original = util::utf8_decode(text);
  const std::u32string needle = util::scalars_full_lower(util::utf8_decode(query));
  // Positions come from the lower-cased text and are applied to the original one.
  return snippet(util::scalars_full_lower(original).find(needle), needle.size(), original.size(),
                 [&](std::size_t start, std::size_t count) {
                   return util::utf8_encode(std::u32string_view(original).substr(start, count));
                 });
}

std::string escaped_like_pattern(std::string_view query) {
  std::string lowered = util::utf8_full_lower(query);
  std::string out = "%";
  for (char c : lowered) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace corvane::database
