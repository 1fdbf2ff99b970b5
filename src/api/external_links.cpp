/*
 * Parses a link, lets only web schemes through, and passes the re-serialised URL to the given
 * opener, adding context to its error.
 */
#include "api/external_links.h"

#include <fmt/format.h>

namespace corvane::api {

util::Result<util::Url> parse_external_url(std::string_view text) {
  auto url = util::parse_url(text);
  if (!url) return util::fail("Invalid URL: not an absolute URL");
  // A `mailto` or `file` link can parse as an absolute URL, so the scheme needs this check of its
  // own.
  if (url->scheme != "http" && url->scheme != "https") {
    return util::fail(fmt::format("Only http and https URLs are supported, got '{}'", url->scheme));
  }
  return std::move(*url);
}

util::Status open_external_url(std::string_view text, const UrlOpener& open) {
  auto url = parse_external_url(text);
  if (!url) return util::fail(url.error());
  if (auto opened = open(url->serialize()); !opened) {
    return util::fail(fmt::format("Failed to open URL: {}", opened.error()));
  }
  return {};
}

}  // namespace corvane::api
