// HTTP/2 on one accepted connection (plain after the client's connection preface, or TLS after ALPN chose "h2"),
// on libnghttp2 for framing, HPACK, flow control and stream state. Each stream becomes the same `GatewayRequest`
// the HTTP/1.1 path builds (`:authority` as the target's authority, the peer's address, the body read on demand
// with the route's limit) and is answered by the same served router, in a task and on a strand of its own; a
// server-sent-event response streams on its own HTTP/2 stream and ends that stream, not the connection.
//
// Limits: at most `max_streams` requests in flight per connection (advertised, and further streams refused while
// that many handlers run, also for streams the client has reset), a header list of at most `max_header_list`
// bytes (a larger one is answered 431 on its stream, its handler never run), a header block that has not ended
// within `pace.header_deadline` of its stream's opening cuts the connection off, a body that comes slower than
// `pace` allows (request_pace.h) is reset with its handler's read failing, a stream whose reply its client does
// not take for longer than `idle_limit` is reset, and a connection without streams is closed after `idle_limit`. A client
// that resets more than `max_resets` streams within `reset_window`, or sends a header block beyond twice the
// header-list limit or more than `max_continuations` CONTINUATION frames, is sent GOAWAY ENHANCE_YOUR_CALM and cut
// off.
//
// Shutdown: `shut_down` sends GOAWAY (no new streams), stops the server-sent streams and closes the connection once
// the running streams have finished; there is no deadline beyond the limits above. `run` returns once the
// connection is closed and every handler it started has returned.
//
// Concurrency: the session's state, its socket and the stream bodies' state live on the strand of the connection
// that `run` is awaited on (a body read from a handler's strand hops there); `shut_down` and the idle observer are
// called there too.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/server/request_pace.h"
#include "gateway/server/served_router.h"
#include "shell/runtime.h"

namespace corvane::gateway {

// What a client sends first when it speaks HTTP/2 with prior knowledge.
inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// True while `received` could still be the start of the preface (also when it is the whole of it).
bool may_be_http2_preface(std::string_view received);

// The socket under a session, plain or TLS.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual shell::Task<std::size_t> read_some(boost::asio::mutable_buffer into, boost::system::error_code& ec) = 0;
  virtual shell::Task<void> write_all(boost::asio::const_buffer bytes, boost::system::error_code& ec) = 0;
  virtual void shutdown_send() = 0;
  virtual void close() = 0;
};

struct Http2Limits {
  std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(60);
  RequestPace pace;
  std::size_t max_streams = 100;
  std::size_t max_header_list = 64 * 1024;
  std::size_t max_continuations = 64;
  std::size_t max_resets = 200;
  std::chrono::steady_clock::duration reset_window = std::chrono::seconds(10);
};

class Http2Session {
 public:
  virtual ~Http2Session() = default;
  // Serves the connection; `received` holds the bytes already read from it (the preface, when detected).
  virtual shell::Task<void> run(std::string received) = 0;
  virtual void shut_down() = 0;
};

// What every request of the connection carries to the router (GatewayRequest's fields of the same names).
struct Http2Ties {
  std::shared_ptr<WaitLimiter> waits;
  // Asked as each answer but a server-sent one is queued, while the connection carries no server-sent stream:
  // true when the listener wants the connection's place for a newcomer; the session then ends gracefully
  // (GOAWAY) once its running streams have finished. None: never.
  std::function<bool()> end_for_room;
};

// Each stream's handler runs on a new strand of `handlers` (the runtime's executor, not the connection's strand).
// `waiting(true)` when the connection waits on its client alone (no open stream, or every open one waits for the
// rest of its head, for the rest of a body that does not keep an upload's pace (request_pace.h's `BodyProgress`),
// or for its client to take its reply: it may then be closed to make room),
// `waiting(false)` when the server works for one of its streams again. `io` outlives `run`.
std::shared_ptr<Http2Session> make_http2_session(ByteStream& io, std::shared_ptr<const ServedRouter> router,
                                                 boost::asio::ip::tcp::endpoint peer, Http2Limits limits,
                                                 boost::asio::any_io_executor handlers, Http2Ties ties,
                                                 std::function<void(bool)> waiting);

// The ALPN choice of the local-network listener: "h2" when the client offers it, else "http/1.1", else none.
void offer_http2_alpn(void* ssl_ctx);
// True when the TLS connection `ssl` agreed on "h2".
bool negotiated_http2(void* ssl);

}  // namespace corvane::gateway
