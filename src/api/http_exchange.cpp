/*
 * Runs one request and sorts the result by whether the head callback fired, since a failed send
 * may only mean that the body was refused or broke off.
 */
#include "api/http_exchange.h"

#include <utility>

#include "util/log_redact.h"

namespace corvane::api {

HeadOutcome exchange_head_first(net::HttpClient& client, net::HttpRequest request,
                                const std::function<bool(long status)>& read_body) {
  std::optional<HttpHead> head;
  bool wanted = false;
  // No sink is left in place, because the body is taken from `outcome->body` below.
  request.body_sink = nullptr;
  request.on_head = [&](const net::HttpResponse& response) {
    head = HttpHead{response.status, response.status_line(), std::chrono::steady_clock::now(), std::nullopt};
    wanted = read_body(response.status);
    return wanted;  // refusing the head ends the exchange before any body byte is read
  };
  auto outcome = client.send(request);
  if (!head) {
    if (outcome) return std::unexpected(net::HttpError{net::HttpError::Kind::Other, "Response without a status"});
    return std::unexpected(std::move(outcome.error()));
  }
  // The send result is ignored here: refusing the head cuts the exchange short, so an error from
  // `send` says nothing about the service.
  if (!wanted) return std::move(*head);
  if (outcome) {
    head->body = util::Result<std::string>(std::move(outcome->body));
  } else {
    head->body = util::Result<std::string>(util::fail(util::redact_urls_in_text(outcome.error().message)));
  }
  return std::move(*head);
}

}  // namespace corvane::api
