// Helpers shared by the remote language-model and speech providers: a stable hash of an API key (the cache key
// of a fetched model list) and the message of a provider's error response. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::net {

// SipHash-1-3 with zero keys over the key's UTF-8 bytes followed by 0xFF: equal keys give equal values, also
// across launches.
std::uint64_t hash_api_key(std::string_view key);

// "API error ({status}): {message}" from the body's error.message, error (a text) or message; else
// "API returned status {status}".
std::string extract_api_error_message(std::uint16_t status, std::string_view body);

}  // namespace corvane::net
