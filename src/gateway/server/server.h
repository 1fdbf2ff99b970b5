// The gateway's two listeners, each serving the served router (served_router.h) of one gateway generation:
//   - `serve_http`: plain HTTP on the loopback address ("127.0.0.1:{port}"), always while the gateway runs;
//   - `serve_https`: HTTPS on the local-network address ("0.0.0.0:{tls_port}" at start-up) with the gateway's
//     certificate, while local-network access is on.
// Each binds, reports to the interface, serves until the API switch `GATEWAY_ENABLED` is seen off (polled every
// 200 ms), then stops accepting, drains its connections (http_server.h) and reports again. Every change of the
// process-wide state (switches.h) is made only while the listener's generation is the live one, so a listener of
// an older gateway that is still draining never overwrites a newer one's state:
//
//   loopback bound       "gateway listening on {address}"; LISTENERS_BOUND true, failure cleared, event
//   loopback bind fails  "gateway failed to bind {address}: {error}"; failure `port_in_use` (retryable) or `other`;
//                        GATEWAY_ENABLED, WEBHOOKS_LIVE, LISTENERS_BOUND false (which also stops the LAN listener
//                        of that generation), event
//   loopback ended       LISTENERS_BOUND false, event
//   LAN bound            LAN_BOUND_GENERATION = generation, event
//   LAN failures         failure `tls_cert` (not retryable) with "the LAN bind address {} is invalid: {}",
//                        "the LAN TLS config could not be built: {}" or "the LAN TLS listener stopped: {}", event;
//                        the loopback listener goes on
//   LAN ended            LAN_BOUND_GENERATION back to 0 (only from its own generation), event
// Events are "integrations-api-state" with the effective state, sent through the host of the state's
// dependencies (taken once when the listener starts).
//
// Concurrency: each listener is one task on the runtime; the generation checks read the runtime slot under its
// lock, and the loopback bind failure makes its check and its three flag changes under that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gateway/host.h"
#include "gateway/server/http_server.h"
#include "gateway/integrations/kill_switch.h"
#include "gateway/routes/state.h"

namespace corvane::gateway {

// The local-network listener's cap of connections per peer address (the loopback one has none: every local
// client is 127.0.0.1).
inline constexpr std::size_t LAN_MAX_CONNECTIONS_PER_PEER = 32;

struct ListenerOptions {
  ServeOptions serve;           // the idle limit and the connection caps of every connection
  PollSleeper sleep;            // how the switch-off poll waits (tests pass their own)
  RouterLayers layers;          // the router's layers (authentication, audit, scope check); hardening is added
};

shell::Task<void> serve_http(GatewayState state, std::string address, std::uint64_t generation,
                             ListenerOptions options = {});

shell::Task<void> serve_https(GatewayState state, std::string address, std::string certificate_pem,
                              std::string key_pem, std::uint64_t generation, ListenerOptions options = {});

// "integrations-api-state" {effective_enabled: effective_api_enabled(), persist_failed: false} through the host.
void nudge_api_state(Host& host);

// Records {tls_cert, message, not retryable} and nudges, when `generation` is the live one; else drops it.
void record_tls_failure(std::uint64_t generation, std::string message, Host& host);

}  // namespace corvane::gateway
