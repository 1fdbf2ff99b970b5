// One HTTP exchange that notes when the response's status arrived and reads the body only when the caller wants
// it for that status: the connection checks judge a service by its status alone and never wait for a body, and
// the backend requests tell a body that failed after an error status from one that failed after a success.
//
// A failure before the status arrived (no connection, time-out, a refused URL) is the transport error; once the
// status is in, the exchange is an `HttpHead`, whose body is absent when it was not wanted and an error text
// (URLs in it redacted) when reading it failed. Blocks its thread for the whole exchange.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "util/result.h"

namespace corvane::api {

struct HttpHead {
  long status = 0;
  std::string status_line;  // "404 Not Found"
  std::chrono::steady_clock::time_point arrived;
  std::optional<util::Result<std::string>> body;  // none: not read
};

using HeadOutcome = std::expected<HttpHead, net::HttpError>;

// Sends `request` (its own head and sink hooks are replaced); `read_body(status)` decides whether the body is read.
HeadOutcome exchange_head_first(net::HttpClient& client, net::HttpRequest request,
                                const std::function<bool(long status)>& read_body);

// True for a 2xx status.
inline bool is_success_status(long status) { return status >= 200 && status <= 299; }

}  // namespace corvane::api
