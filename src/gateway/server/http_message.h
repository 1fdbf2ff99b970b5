// The gateway's in-memory HTTP exchange, independent of sockets so that the router, its layers and the handlers
// run the same in tests and behind the listeners: a request is a Boost.Beast header, the peer's address, the
// credential that authentication attached, and a body that has not been read yet; a response is a Beast message
// whose body is complete, plus the denial reason that request analytics reads.
//
// The body is read on demand, so that a listener can route the head first and then read the body with the
// route's own limit: whole (at most a limit, BODY_LIMIT for every body read whole) or piece by piece (the import
// upload). A body is read once; reading it again gives nothing.
//
// Concurrency: one request belongs to one task; nothing here is shared.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/analytics.h"
#include "gateway/auth/scope.h"
#include "shell/runtime.h"
#include "util/result.h"

namespace corvane::gateway {

namespace http = boost::beast::http;

// Beast 1.74 speaks boost::string_view; these convert at the boundary.
inline std::string_view to_std(boost::beast::string_view text) { return {text.data(), text.size()}; }
inline boost::beast::string_view to_beast(std::string_view text) { return {text.data(), text.size()}; }

// The limit of every body that is read whole: 2 MiB.
inline constexpr std::size_t BODY_LIMIT = 2 * 1024 * 1024;
// The failure text of a whole body that is longer than its limit.
inline constexpr std::string_view LENGTH_LIMIT_EXCEEDED = "length limit exceeded";

// The unread body of one request.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The whole body; fails with LENGTH_LIMIT_EXCEEDED when it is longer than `limit` bytes, or with the
  // description of a failed read.
  virtual shell::Task<util::Result<std::string>> read_all(std::size_t limit) = 0;
  // The next piece of the body, without a limit; an empty text once the body has ended.
  virtual shell::Task<util::Result<std::string>> read_some() = 0;
};

// Reads `body` piece by piece into one text: fails with LENGTH_LIMIT_EXCEEDED when the length the head declared
// (`declared`) or the bytes that come are more than `limit`, or with the failure of a read. The listeners' bodies
// share it.
shell::Task<util::Result<std::string>> read_pieces_whole(RequestBody& body, std::size_t limit,
                                                        std::optional<std::uint64_t> declared);

// A body already in memory (tests, and requests whose body the listener has read).
class StringBody final : public RequestBody {
 public:
  explicit StringBody(std::string bytes, std::size_t piece = 64 * 1024) : bytes_(std::move(bytes)), piece_(piece) {}
  shell::Task<util::Result<std::string>> read_all(std::size_t limit) override;
  shell::Task<util::Result<std::string>> read_some() override;

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  std::size_t piece_;
};

class WaitLimiter;

struct GatewayRequest {
  http::request_header<> head;
  std::shared_ptr<RequestBody> body;  // null: no body
  // The TCP peer of the connection; none when the listener did not record one (counted as not loopback).
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  // Set by the authentication layer before a protected handler runs.
  std::optional<AuthContext> auth;
  // The authority of an absolute-form target ("127.0.0.1:8420" of "http://127.0.0.1:8420/health"); the listener
  // keeps only the path and query in the head's target and the authority here.
  std::optional<std::string> target_authority;
  // The listener's share of server-sent waits per credential (wait_limiter.h); none: waits are not capped.
  std::shared_ptr<WaitLimiter> waits;
};

// A request in memory: method, target ("/v1/meetings?limit=5"), headers, body.
GatewayRequest make_request(http::verb method, std::string_view target, std::string body = {},
                            std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {});

using analytics::DenialReason;

// The body of a server-sent-event response, pulled piece by piece by the listener, which writes and flushes
// each piece as soon as it comes. One task pulls; `stop` may come from any thread.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next piece of the body (a frame or a keep-alive comment), or none once the stream has ended.
  virtual shell::Task<std::optional<std::string>> next() = 0;
  // Asks the stream to end: a waiting or later `next` answers none soon (the connection is closing).
  virtual void stop() = 0;
};

struct GatewayResponse {
  http::response<http::string_body> message;
  // Stored by the error conversion for the three denial kinds.
  std::optional<DenialReason> denial;
  // Set for a server-sent-event response: `message` holds its head (no body, no length) and the listener
  // writes the stream's pieces after it, then closes the connection.
  std::shared_ptr<EventStream> stream;
};

// A response whose body is `json` (compact JSON text) with content-type "application/json".
GatewayResponse json_response(http::status status, std::string json);
// A response without a body (and without a content-type).
GatewayResponse empty_response(http::status status);
// A 200 server-sent-event response: content-type "text/event-stream", cache-control "no-cache".
GatewayResponse event_stream_response(std::shared_ptr<EventStream> stream);
// A response with a short plain-text body.
GatewayResponse text_response(http::status status, std::string text);

}  // namespace corvane::gateway
