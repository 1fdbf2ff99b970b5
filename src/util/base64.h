// Base64 forms of RFC 4648: the standard alphabet with padding (sealed secrets) and the URL-safe alphabet
// without padding (bearer tokens). Pure functions; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::util {

// Standard alphabet ("+", "/"), padded with "=".
std::string base64_encode(std::string_view bytes);
// The bytes of a padded standard-alphabet text; none for an empty text, a length not a multiple of 4 or a
// character outside the alphabet.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding: 32 bytes give 43 characters.
std::string base64url_unpadded(std::string_view bytes);

}  // namespace corvane::util
