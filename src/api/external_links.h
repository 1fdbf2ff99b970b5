// Opening a web link from the interface in the desktop's default browser (`open_external_url`). Only absolute
// http and https URLs are accepted; anything else is refused before the opener is touched, so file, mail and
// custom-scheme links never reach it. The opener receives the URL in its normalised form (scheme and host in
// lower case, "/" for an empty path), not the text as given.
//
// Errors: "Invalid URL: {}" (not an absolute URL), "Only http and https URLs are supported, got '{}'" (the
// scheme), "Failed to open URL: {}" (the opener's error). `open_external_url` blocks for as long as the opener
// takes to start the handler (it does not wait for the browser); the command runs it on the blocking pool.
#pragma once

#include <functional>
#include <string_view>

#include "util/result.h"
#include "util/url.h"

namespace corvane::api {

using UrlOpener = std::function<util::Status(std::string_view url)>;

// The parsed URL of an http or https link.
util::Result<util::Url> parse_external_url(std::string_view text);

// Validates `text` and hands its normalised form to `open`.
util::Status open_external_url(std::string_view text, const UrlOpener& open);

}  // namespace corvane::api
