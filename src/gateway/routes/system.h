// GET /v1/whoami: the caller's token id, its scopes (lower-case names in the token's order) and the version the
// application runs (`server_version()`). When the request names a client version
// ("x-corvane-client-version", first value, counted only when every byte is visible ASCII or a tab) that
// differs byte for byte from that version, the gateway's client-incompatibility note hears of it; the note
// reports each distinct client version once and never changes the reply.
//
// Errors: none of its own (401 only for a request that reached it without a credential). Touches no database
// and no file; the note serialises its own bookkeeping.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/routes/table.h"

namespace corvane::gateway {

inline constexpr std::string_view CLIENT_VERSION_HEADER = "x-corvane-client-version";

// (client, server) when a client version is given and differs from the server's byte for byte; none otherwise.
std::optional<std::pair<std::string, std::string>> client_version_skew(const std::optional<std::string>& client,
                                                                       std::string_view server);

MethodRoute whoami_route(Method method);

}  // namespace corvane::gateway
