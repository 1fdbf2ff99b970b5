// The gateway's HTTP server, plain or over TLS, shared by both listeners: HTTP/1.1 on Boost.Beast, or HTTP/2
// (http2_session.h) for a plain connection that opens with the HTTP/2 preface and a TLS one whose client chose
// "h2" by ALPN ("h2" preferred over "http/1.1"). It accepts on a bound listener (at each turn every connection the
// kernel holds ready, up to 256 and while the cap has room, so a burst of newcomers is not taken one per turn of
// the runtime's queue),
// serves each connection in its own task on its own strand (keep-alive and pipelined requests in order,
// absolute-form targets), and hands every request to the served router with the peer's address and a body that
// is read only when a handler asks for it (100-continue is answered then). A reply whose request body was left
// unread (a refusal before the body was wanted) ends its connection after it is written.
//
// Caps: `ServeOptions` bounds the open connections of either protocol, in all and per peer, well below the
// descriptor limit. The listener takes a connection only while it holds fewer than its cap in all, so it never
// holds more; beyond it newcomers wait in the kernel's listen queue, first come, first served, never taken and
// closed. While one waits there, the connections below make room, as many as wait: first those that wait on their
// client (for their TLS handshake, their next request, the rest of a head or body, or their client taking a
// reply; an HTTP/2 connection while every open stream of it does), the one that has waited longest in its current
// exchange first, whether a credential was accepted on it or not; then busy ones, each ending after its current
// answer ("Connection: close", or GOAWAY on HTTP/2) so that the cap's places turn over while a script keeps its
// connections busy; and only then a newcomer still within the grace its first request needs
// (`first_request_grace`), the oldest first. Never closed for room: a connection whose request the server is
// working on or whose client's next bytes have come, one that carries a server-sent wait, and an upload whose body
// keeps its pace (request_pace.h's `BodyProgress`; a trickled body does not). Over the cap per peer, a waiting
// connection of that peer is closed for the newcomer, which is closed at once when none waits. So a client that
// sends its request promptly is answered while a script holds the cap with keep-alive connections, slow or
// silent ones cannot hold it, and an upload in progress is never cut for room. The cap and a failed accept are
// each logged once per episode.
//
// Slow clients (`ServeOptions::pace`, request_pace.h): a request's head must arrive within the header deadline of
// its first byte (a TLS handshake within it of the connection), its body at the minimum rate after the grace;
// a slower connection is closed (HTTP/2: the stream reset). Server-sent waits may hold at most half the connection
// cap in all and a quarter of it per credential (wait_limiter.h; the wait routes answer 429 "too_many_waits"
// beyond it). An HTTP/1.1 wait's connection is read while the wait runs: its client gone (end of stream or a
// reset), the wait ends at once and frees its slot.
//
// Idle limit: a connection that stays silent for `idle_limit` while the next request is awaited, while a head or
// body is read (beside the pace) or while its reply is written is closed (HTTP/2 applies it per stream and to a
// connection without streams). A failed accept
// that may pass (descriptors exhausted, a client gone before it was taken) closes a waiting connection as above to
// free a descriptor and is retried after a pause that grows from 100 ms to 1 s.
//
// Memory: once the count of open connections has ebbed from a burst's peak, the free memory that the burst left
// in the allocator's arenas goes back to the system (burst_memory.h).
//
// Shutdown: when the shutdown signal completes, the listener is closed (new connections are refused), every
// connection without a request in flight is closed at once, and each connection with one closes after its
// reply (an HTTP/2 connection is sent GOAWAY and closes once its running streams have finished);
// `serve_connections` returns once the last connection has closed (without a deadline) and the writes its
// requests queued on `request_writes.h` are written.
//
// Errors: `bind_listener` answers the bind's error code; `serve_connections` the text of the accept failure that
// ended the listener (the connections are drained first). Concurrency: any runtime thread; nothing is shared
// between connections but the router (immutable) and the server's connection registry (a mutex).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "gateway/server/request_pace.h"
#include "gateway/server/served_router.h"
#include "shell/runtime.h"
#include "util/result.h"

namespace corvane::gateway {

using tcp = boost::asio::ip::tcp;

inline constexpr std::chrono::seconds DEFAULT_IDLE_LIMIT{60};
inline constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 4096;
// How long a newcomer is spared at the cap until its first request's head (a TLS handshake's too) has come:
// ample for a client that sends at once on a busy machine, and well under the header deadline, so that silent
// connections soon lose it.
inline constexpr std::chrono::seconds FIRST_REQUEST_GRACE{2};

struct ServeOptions {
  std::chrono::steady_clock::duration idle_limit = DEFAULT_IDLE_LIMIT;
  // The header deadline and the body's minimum rate (tests lower them).
  RequestPace pace;
  // Open connections at most (whatever protocol a connection speaks); newcomers beyond it wait in the listen
  // queue while room is made as above. Never more than a quarter of the descriptor limit (util/descriptor_limit.h).
  std::size_t max_connections = DEFAULT_MAX_CONNECTIONS;
  // The same rule among the connections of one peer address; none: no cap per peer.
  std::optional<std::size_t> max_connections_per_peer;
  std::chrono::steady_clock::duration first_request_grace = FIRST_REQUEST_GRACE;
};

// "127.0.0.1:8420" as an IPv4 socket address; fails with a description of the fault.
util::Result<tcp::endpoint> parse_socket_address(std::string_view text);

// An IPv4 listener bound to `endpoint` (address reuse on, so a port left in TIME_WAIT by a drained listener
// binds again; a port another program listens on does not).
std::expected<std::shared_ptr<tcp::acceptor>, boost::system::error_code> bind_listener(
    const boost::asio::any_io_executor& executor, const tcp::endpoint& endpoint);

using ShutdownSignal = std::function<shell::Task<void>()>;

// Serves `router` on `listener` (TLS with `tls` when it is set) until `shutdown` completes or accepting fails,
// then drains as above.
shell::Task<util::Result<void>> serve_connections(std::shared_ptr<tcp::acceptor> listener,
                                                  std::shared_ptr<const ServedRouter> router,
                                                  std::shared_ptr<boost::asio::ssl::context> tls,
                                                  ShutdownSignal shutdown, ServeOptions options = {});

}  // namespace corvane::gateway
