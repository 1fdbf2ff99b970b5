/*
 * Holds request bodies in memory, collects bodies that arrive in pieces, and builds requests and
 * responses. Body reads consume: `read_some` and `read_all` advance the same offset, so a byte is
 * handed out once. An empty piece marks the end of a body, and a body over its limit fails with
 * `LENGTH_LIMIT_EXCEEDED`.
 */
#include "gateway/server/http_message.h"

#include <algorithm>

namespace corvane::gateway {

shell::Task<util::Result<std::string>> StringBody::read_all(std::size_t limit) {
  const std::size_t left = bytes_.size() - offset_;
  if (left > limit) {
    // An oversized body counts as consumed too, so a later read finds the end rather than the
    // refused bytes.
    offset_ = bytes_.size();
    co_return util::fail(std::string(LENGTH_LIMIT_EXCEEDED));
  }
  std::string out = bytes_.substr(offset_);
  offset_ = bytes_.size();
  co_return out;
}

shell::Task<util::Result<std::string>> StringBody::read_some() {
  const std::size_t n = std::min(piece_, bytes_.size() - offset_);
  std::string out = bytes_.substr(offset_, n);
  offset_ += n;
  co_return out;
}

shell::Task<util::Result<std::string>> read_pieces_whole(RequestBody& body, std::size_t limit,
                                                        std::optional<std::uint64_t> declared) {
  // A declared length over the limit fails before anything is read.
  if (declared && *declared > limit) co_return util::fail(std::string(LENGTH_LIMIT_EXCEEDED));
  std::string out;
  for (;;) {
    auto piece = co_await body.read_some();
    if (!piece) co_return piece;
    if (piece->empty()) co_return out;
    // Counted again here since the declared length may be absent or too small: with a limit of 10,
    // pieces of 6 and 5 bytes fail at 11, before the second is appended.
    if (out.size() + piece->size() > limit) co_return util::fail(std::string(LENGTH_LIMIT_EXCEEDED));
    out += *piece;
  }
}

GatewayRequest make_request(http::verb method, std::string_view target, std::string body,
                            std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
  GatewayRequest request;
  request.head.method(method);
  request.head.target(to_beast(target));
  request.head.version(11);
  // `insert` keeps repeated names as separate fields, where `set` would replace the earlier one.
  for (const auto& [name, value] : headers) request.head.insert(to_beast(name), to_beast(value));
  request.body = std::make_shared<StringBody>(std::move(body));
  return request;
}

GatewayResponse json_response(http::status status, std::string json) {
  GatewayResponse response;
  response.message.result(status);
  response.message.set(http::field::content_type, "application/json");
  response.message.body() = std::move(json);
  // Must follow the body assignment, as it derives Content-Length from the body.
  response.message.prepare_payload();
  return response;
}

GatewayResponse empty_response(http::status status) {
  GatewayResponse response;
  response.message.result(status);
  response.message.prepare_payload();
  return response;
}

GatewayResponse event_stream_response(std::shared_ptr<EventStream> stream) {
  GatewayResponse response;
  response.message.result(http::status::ok);
  response.message.set(http::field::content_type, "text/event-stream");
  response.message.set(http::field::cache_control, "no-cache");
  // No `prepare_payload` here: the stream's length is not known up front.
  response.stream = std::move(stream);
  return response;
}

GatewayResponse text_response(http::status status, std::string text) {
  GatewayResponse response;
  response.message.result(status);
  response.message.set(http::field::content_type, "text/plain; charset=utf-8");
  response.message.body() = std::move(text);
  response.message.prepare_payload();
  return response;
}

}  // namespace corvane::gateway
