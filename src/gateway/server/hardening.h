// The hardening layer: the refusals that every request meets before routing, public rows included, so that a
// web page in the user's browser, a host outside the local networks and a name that was rebound to this
// computer's address cannot reach the API. In order, the first that fails refuses with 403 "forbidden":
//   1. an `Origin` header, whatever its value ("" and "null" too): only web pages send one;
//   2. while local-network access is on (the state's `lan_enabled`), a peer outside 10/8, 127/8, 169.254/16,
//      172.16/12, 192.168/16, ::1, fe80::/10 and fc00::/7 (an IPv4-mapped IPv6 peer is judged as IPv6, so refused);
//      a request without a recorded peer is not tested;
//   3. the host the request names: its `Host` header (every byte visible ASCII or a tab), else the authority of an
//      absolute-form target; `is_allowed_host` must accept it. A request naming no host passes only while
//      local-network access is off (an HTTP/1.0 client on this computer).
// The layer reads nothing but the head and the peer, logs nothing and changes nothing. Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "gateway/error.h"
#include "gateway/routes/state.h"

namespace corvane::gateway {

// Whether a host text (a Host value or a target authority, port included) names this computer: "localhost",
// "127.0.0.1" or "::1" (bracketed, any letter case); with `lan_enabled` also a dotted-quad address in 10/8,
// 172.16/12 or 192.168/16. The port is cut at the last ":" (after the last "]" when there is one, where anything
// following the "]" is ignored).
bool is_allowed_host(std::string_view host, bool lan_enabled);

// The refusal of the request, or none to pass it on (the router's hardening slot).
std::optional<GatewayError> hardening_middleware(const GatewayState& state, const GatewayRequest& request);

}  // namespace corvane::gateway
