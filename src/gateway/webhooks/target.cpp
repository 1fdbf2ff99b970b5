/*
 * Turns a destination text into one canonical URL or an error message. The raw text is checked for
 * ambiguous characters before parsing, then host, scheme and user information in turn, so the
 * first failed check decides the message.
 */
#include "gateway/webhooks/target.h"

#include <algorithm>

#include "util/url.h"

namespace corvane::gateway::webhooks {

util::Result<std::string> canonical_target(std::string_view text) {
  const bool ambiguous = std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, a signed char would make UTF-8 bytes such as 0xC3 negative, and they would
    // wrongly pass as at most 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == '\\';
  });
  if (ambiguous) return util::fail(std::string("url must not contain white space, control characters or '\\'"));
  auto parsed = util::parse_url(text);
  if (!parsed || !parsed->host || parsed->host->empty()) return util::fail(std::string("url must include a host"));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return util::fail(std::string("url must start with http:// or https://"));
  }
  if (!parsed->username.empty() || !parsed->password.empty()) {
    return util::fail(std::string("url must not contain user information"));
  }
  parsed->fragment.reset();
  return parsed->serialize();
}

}  // namespace corvane::gateway::webhooks
