// The one reading of a webhook destination that the create route, the destination checks, the consent key, the
// pin and the post all share. Parsers disagree about some URL texts (a backslash, user information, a tab or a
// newline the URL parser drops, percent-encoded hosts): "http://a.example:1\@127.0.0.1:2/x" is a.example to the
// URL parser and 127.0.0.1 to libcurl. So a subscription stores, and a delivery sends, only the form rebuilt from
// the URL parser's own reading, and texts that a second parser could read otherwise are refused outright.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::gateway::webhooks {

// "scheme://host[:port]/path[?query]" as the URL parser reads `text` (host lower-cased and decoded, the default
// port left out, no fragment). Fails with a text for the client when `text` is not an http or https URL with a
// host, carries user information, or holds a backslash, white space or another control character.
util::Result<std::string> canonical_target(std::string_view text);

}  // namespace corvane::gateway::webhooks
