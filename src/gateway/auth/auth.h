// Who may call the protected routes: bearer authentication, which turns the `Authorization` header into the
// request's `AuthContext` (scope.h) or refuses the request and records the refusal in the audit log, and the
// per-route scope check with its rule that a credential without network reach is used only from this computer.
// `auth_layers` fills the router's authentication, audit and scope-check slots with them (router.h).
//
// A token is accepted while its row exists, is not revoked and is unexpired, and its consumer exists, is not
// revoked and is switched on. Refusals: 401 unauthorized for every credential fault; 403 consumer_disabled (its
// message naming the CLI for the first-party consumer) for a consumer switched off, audited as 401; 403
// insufficient_scope when the row's scope is not held; 403 forbidden for a computer-reach token from a peer that
// is not loopback (the scope is checked first).
//
// Concurrency: nothing is cached; each request re-reads its rows on the runtime's blocking pool, so revoking,
// switching off and expiry apply to the next request. Many requests authenticate at once; they share the pool.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>

#include "gateway/error.h"
#include "gateway/routes/router.h"
#include "gateway/auth/token_store.h"

namespace corvane::gateway::auth {

inline constexpr std::string_view FIRST_PARTY_DISABLED =
    "Allow the Corvane CLI on this computer: turn it on in Settings > Integrations.";
inline constexpr std::string_view CONSUMER_DISABLED =
    "This connection is turned off. Turn it on in Settings > Integrations.";

// The text after "Bearer " (exact, case-sensitive, one space; not trimmed, possibly empty) of the first
// `Authorization` header; none when it is missing, empty, holds a byte outside visible ASCII and tab, or has
// another scheme.
std::optional<std::string> extract_bearer_token(const http::request_header<>& head);

// The credential of a request, read synchronously (a blocking worker): the refusal is already recorded in the
// audit log when this answers one.
GwResult<AuthContext> authenticate_blocking(const database::Pool& pool, std::string_view method,
                                            std::string_view path, const std::optional<std::string>& bearer,
                                            const token_store::Clock& clock = {});

// The router's authentication slot: `authenticate_blocking` on the blocking pool of the state's application.
shell::Task<GwResult<AuthContext>> auth_middleware(const GatewayState& state, const GatewayRequest& request,
                                                   const token_store::Clock& clock);

// 127.0.0.0/8, ::1, or ::ffff:a.b.c.d with its IPv4 part in 127.0.0.0/8.
bool is_loopback(const boost::asio::ip::address& address);

// The row's scope against the credential, then the peer rule (a request without a peer counts as remote).
std::optional<GatewayError> require_scope_check(Scope required, const AuthContext& caller,
                                                const GatewayRequest& request);

// Authentication, audit and scope check set; hardening left empty for the listeners to fill.
RouterLayers auth_layers(token_store::Clock clock = {});

}  // namespace corvane::gateway::auth
