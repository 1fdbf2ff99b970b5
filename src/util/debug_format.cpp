/*
 * Walks the text one code point at a time and appends each either escaped or as its original
 * bytes, so printable non-ASCII text stays readable.
 */
#include "util/debug_format.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace corvane::util {

std::string debug_str(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = utf8_next(text, pos);
    // U+FFFD marks undecodable bytes here, but may also really stand in the text; comparing the
    // source bytes tells the two apart.
    if (cp == 0xFFFD && text.substr(start, 3) != "\xEF\xBF\xBD") {
      for (std::size_t i = start; i < pos; ++i)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace corvane::util
