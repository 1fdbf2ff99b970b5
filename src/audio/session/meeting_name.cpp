#include "audio/session/meeting_name.h"

#include "util/utf8.h"

namespace corvane::audio::session {

std::string clean_meeting_name(std::string_view name) {
  const std::string valid = util::is_valid_utf8(name) ? std::string(name) : util::utf8_lossy(name);
  std::string out;
  out.reserve(valid.size());
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < valid.size() && kept < MAX_MEETING_NAME_CHARS) {
    const char32_t cp = util::utf8_next(valid, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    util::utf8_append(out, cp);
    ++kept;
  }
  return out;
}

}  // namespace corvane::audio::session
