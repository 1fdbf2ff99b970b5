/*
 * Walks UTF-8 text one sequence at a time and builds validation, repair, cutting, trimming and
 * case mapping on that walk. Bytes are judged in sequence_length; is_valid_utf8 and utf8_next call
 * it, and the counting, trimming and decoding functions step forward through utf8_next.
 * Lower-casing has two routes: case_map hands the whole text to ICU, while the simple and full
 * forms map scalar by scalar with utf8proc. No state is kept between calls, and functions that
 * return a string_view point into the caller's text, which must outlive the result.
 */
#include "util/utf8.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <utf8proc.h>

#include <memory>

namespace corvane::util {
namespace {

// Length of the valid sequence at pos, or 0 with `bad` set to the length of the maximal invalid prefix.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) {
  // Plain char may be signed, so bytes are widened through unsigned char before the range tests;
  // otherwise 0xE2 could compare as a negative number.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte, where the lead narrows them: E0 and F0 raise the minimum to refuse
  // overlong forms, ED lowers the maximum to refuse surrogates, and F4 stops at U+10FFFF. Later
  // bytes use 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return 0;
    unsigned char x = b(pos + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    // Grows with each accepted byte, so a broken sequence is skipped as one unit. For E2 82 41, 82
    // is accepted and bad becomes 2, then 41 fails: the caller moves two bytes and reads 41
    // afresh.
    bad = k + 1;
  }
  return need + 1;
}

// Runs an ICU UTF-8 case function over text that is first made valid. When ICU reports a failure
// the repaired but unmapped text comes back, so callers get no error signal.
template <class Fn>
std::string case_map(std::string_view text, Fn fn) {
  std::string src = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return src;
  // Mapping can lengthen text, so the first buffer has three bytes per input byte plus four: a
  // 2-byte text gets 10. If that is still too small, ICU returns the needed length in n and the
  // call is repeated with exactly that size.
  std::string out(src.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                 static_cast<int32_t>(src.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(), static_cast<int32_t>(src.size()),
           &status);
  }
  if (U_FAILURE(status)) return src;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0, bad = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t len = sequence_length(text, pos, bad);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

// Precondition: pos < text.size(), because the lead byte is read without a bounds check; the loops
// in this code test it first. pos moves by at least one byte even on invalid input, so those loops
// end.
char32_t utf8_next(std::string_view text, std::size_t& pos) {
  std::size_t bad = 0;
  std::size_t len = sequence_length(text, pos, bad);
  if (len == 0) {
    pos += bad;
    return 0xFFFD;
  }
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
  char32_t cp;
  switch (len) {
    case 1: cp = b(0); break;
    // The lead byte's marker bits are masked off and each continuation byte adds six bits: C3 A9
    // gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  pos += len;
  return cp;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: the top four bits, then two groups of six.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = utf8_next(text, pos);
    // U+FFFD from utf8_next means either a bad sequence or a real U+FFFD in the input. Length
    // alone can't tell them apart, since a cut-off four-byte sequence is also three bytes long, so
    // the bytes are compared too.
    if (cp == 0xFFFD && !(pos - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::size_t utf8_scalar_count(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      utf8_next(text, pos);
    }
    ++n;
  }
  return n;
}

std::string_view utf8_cut(std::string_view text, std::size_t max_scalars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_scalars && pos < text.size(); ++n) utf8_next(text, pos);
  return text.substr(0, pos);
}

bool is_unicode_whitespace(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

std::string_view utf8_trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_unicode_whitespace(utf8_next(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view utf8_trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t pos = start;
    char32_t cp = utf8_next(text, pos);
    // A decode that does not finish exactly at end means the tail is malformed; it is kept, not
    // trimmed.
    if (pos != end || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view utf8_trim(std::string_view text) { return utf8_trim_end(utf8_trim_start(text)); }

std::string utf8_to_lower(std::string_view text) { return case_map(text, ucasemap_utf8ToLower); }
std::string utf8_to_upper(std::string_view text) { return case_map(text, ucasemap_utf8ToUpper); }

std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  // A scalar takes at least one byte, so the byte count is an upper bound and the loop does not
  // reallocate.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(utf8_next(text, pos));
  return out;
}

std::string utf8_encode(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) utf8_append(out, c);
  return out;
}

namespace {

char32_t simple_lower(char32_t c) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

bool is_cased_letter(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

}  // namespace

std::string utf8_simple_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) utf8_append(out, simple_lower(utf8_next(text, pos)));
  return out;
}

std::u32string scalars_full_lower(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c == 0x130) {
      out.push_back(U'i');
      out.push_back(0x307);
    } else if (c == 0x3A3) {
      // Looks just at the immediate neighbours in the input, not at the lowered output. A sigma
      // after a letter with no letter following becomes U+03C2; one standing alone, or at the
      // start of a word, becomes U+03C3.
      bool after_letter = i > 0 && is_cased_letter(s[i - 1]);
      bool before_letter = i + 1 < s.size() && is_cased_letter(s[i + 1]);
      out.push_back(after_letter && !before_letter ? char32_t{0x3C2} : char32_t{0x3C3});
    } else {
      out.push_back(simple_lower(c));
    }
  }
  return out;
}

std::string utf8_full_lower(std::string_view text) { return utf8_encode(scalars_full_lower(utf8_decode(text))); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string utf8_lossy_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace corvane::util
