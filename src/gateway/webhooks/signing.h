// The signature of a webhook post: HMAC-SHA256 over the timestamp, "." and the body exactly as sent, keyed by
// the subscription's secret text as its UTF-8 bytes (not the decoded bytes). Sent as "X-Corvane-Signature:
// sha256=<hex>" beside "X-Corvane-Timestamp: <unix seconds>", so a receiver recomputes it over what it received.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvane::gateway::webhooks::signing {

inline constexpr std::string_view SIGNATURE_HEADER = "X-Corvane-Signature";
inline constexpr std::string_view TIMESTAMP_HEADER = "X-Corvane-Timestamp";

// 64 lower-case hexadecimal digits.
std::string sign(std::string_view secret, std::string_view timestamp, std::string_view body);

}  // namespace corvane::gateway::webhooks::signing
