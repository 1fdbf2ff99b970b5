// The two public pairing routes, through which a device on the local network asks for a token and collects it:
//
//   POST /v1/pair/request  {"client_name", "scopes"}: checks the body (in this order: a loopback peer, a blank
//       name, no scopes, an unknown scope, a name over 100 bytes, an unsafe name: 400 each), then refuses with 403
//       while the pairing window is closed; sweeps old rows, stores the request as "pending" within the limits of
//       pairing_store.h (else 429), sends "pairing-request" and "integrations-pairing-window", and answers
//       {"pairing_id", "status": "pending", "fingerprint": the LAN certificate's or null}.
//   GET /v1/pair/:id: answers {"status"} and, in the one reply that hands it over, "token": the request's fate
//       after this poll. An undecided request past 300 s becomes "expired"; an approved one hands its staged
//       token over once ("active"), or, when the token is gone (older than 120 s, or the application restarted),
//       becomes "expired" with its minted token revoked. Knowing the id is what entitles a poller to the token.
//
// No bearer authentication, scope check or audit runs for them; the outer layers do. A local caller uses the
// loopback credential file instead. Database failures answer the internal error; failures of the sweep and of
// revoking an undelivered token are logged and passed over; events never fail a request.
//
// Concurrency: handlers run concurrently; their database work runs on the blocking pool, and every status change
// is guarded, so at most one poll ever receives a token.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string_view>

#include "gateway/routes/table.h"

namespace corvane::gateway {

inline constexpr std::string_view LOOPBACK_PAIRING_REFUSAL =
    "loopback callers must use the auto-token (the gateway-token file), not pairing";
inline constexpr std::string_view PAIRING_REQUEST_EVENT = "pairing-request";
inline constexpr std::string_view PAIRING_WINDOW_EVENT = "integrations-pairing-window";

// No "/" or "\", no "..", no character below U+0020 and no U+007F; everything else (non-ASCII too) is allowed.
bool client_name_is_safe(std::string_view name);

// IPv4 127.0.0.0/8 or IPv6 ::1 (an IPv4-mapped IPv6 address is not loopback here).
bool is_loopback_pairing_peer(const boost::asio::ip::address& address);

// The builders of the two rows.
MethodRoute pair_request_route(Method method);
MethodRoute pair_poll_route(Method method);

}  // namespace corvane::gateway
