// The program's one HTTP client, on libcurl (no other unit links libcurl). A client shares its connections, DNS
// answers and TLS sessions between all its requests, so every request to one service reuses its connections.
//
// A request is a record (`HttpRequest`): method, URL, headers, and either no body, a plain body or a multipart
// form (built with curl's MIME API). The answer is a record too (`HttpResponse`): the status, its canonical
// reason phrase ("404 Not Found"), the headers and the whole body. Any HTTP status is a successful exchange;
// only transport failures are errors (`HttpError`), classified as time-out, connection failure, body too large,
// cancelled or other, and marked by whether the failure came after the response's head had arrived (a failure
// while reading the body).
//
// Limits belong to the client (`HttpLimits`, given at creation, so tests inject short ones): a connect limit, an
// optional total limit per request, an optional no-data limit (the transfer stalls for that long), and the cap on
// a body read whole (16 MiB; a longer body is a read failure). A request that carries a sink receives its body
// in pieces instead and is not capped (downloads). Redirects are followed (unless the client or the request says
// not to) up to ten times over http and https,
// but a request to an https URL never follows a redirect to plain http; curl never forwards the Authorization
// header to another host. A request's cancel check, and the exit's cancellation of every request
// (util/exit_cancel.h), are polled at least once a second while it runs, also once the answer has begun.
//
// Headers marked sensitive (Authorization) are never logged; the client logs a request's method and its
// redacted URL at debug level only.
//
// Concurrency: a client is safe to use from several threads at once. `send` blocks its thread for the whole
// exchange; asynchronous callers run it on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvane::net {

inline constexpr std::chrono::seconds LLM_HTTP_TIMEOUT{10};
inline constexpr std::string_view HTTP_CLIENT_FAILED = "Failed to create HTTP client";
inline constexpr std::size_t MAX_HTTP_BODY_BYTES = 16u * 1024u * 1024u;
// How many redirects one request follows, here and in the streamed download.
inline constexpr long MAX_HTTP_REDIRECTS = 10;

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::optional<std::chrono::milliseconds> total_timeout;  // none: unlimited
  std::optional<std::chrono::milliseconds> no_data_timeout;  // none: unlimited
  std::size_t max_body_bytes = MAX_HTTP_BODY_BYTES;
  // Connections kept open for reuse after a request; none: curl's default.
  std::optional<long> max_idle_connections;
  // False: a redirect is the answer itself; its Location is never fetched.
  bool follow_redirects = true;
  // "host:port:address" entries: this client reaches those names only at those addresses, whatever DNS says. The
  // pins live in this client's own DNS cache, so give each pinned destination a client of its own. A pinned
  // client never uses a proxy (a proxy would resolve the name itself and the pin would decide nothing), and it
  // refuses a request whose URL libcurl reads as any host and port other than a pinned one. An entry for an IPv6
  // literal ("[2001:db8::1]:443:2001:db8::1") only restricts the requests: a literal is never looked up.
  std::vector<std::string> pinned_hosts;
  // False: no proxy at all, whatever http_proxy, https_proxy or ALL_PROXY say. Other clients follow the
  // environment's proxies, as a user behind one expects.
  bool use_environment_proxy = true;
};

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // never logged (credentials)
};

// One part of a multipart form: a text field, or a file when `file_name` is given.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // as received, in order (the last response's, after redirects)
  std::string body;

  // "404 Not Found"; the number alone for a status without a canonical phrase.
  std::string status_line() const;
  // The value of the first header of that name (compared without case), none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpMethod { Get, Post, Put, Delete };

// "GET", "POST", "PUT", "DELETE".
std::string_view method_name(HttpMethod method);

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::vector<MultipartPart>> multipart;  // a POST body of this form
  std::optional<std::string> body;  // a plain body of any method (with a Content-Type header)
  // Polled during the exchange (at least once a second); true ends it with HttpError::Kind::Cancelled.
  std::function<bool()> cancelled;
  // When set, the body goes here piece by piece instead of into HttpResponse::body, uncapped; returning false
  // ends the exchange with HttpError::Kind::Other ("Body sink refused data").
  std::function<bool(std::string_view)> body_sink;
  // Called once with the final response's status and headers (body still empty), before its first body piece
  // reaches the sink, or at the end of a body-less exchange. Returning false ends the exchange with
  // HttpError::Kind::Other ("Response refused") and `after_headers` set. Lets a download decide where the body
  // goes (append, start over, discard) from the status before any byte arrives.
  std::function<bool(const HttpResponse& head)> on_head;
  // Overrides the client's total limit for this request alone (a chat call allows minutes where a model list
  // allows seconds, over one shared client).
  std::optional<std::chrono::milliseconds> total_timeout;
  // Overrides the client's no-data limit for this request alone (a long streamed answer that may run for hours
  // but must not stall); curl counts it in whole seconds, at least one.
  std::optional<std::chrono::milliseconds> no_data_timeout;
  // False: no Accept-Encoding is sent, so byte ranges and lengths are those of the stored file (downloads).
  bool decompress = true;
  // False: this request never follows a redirect, whatever its client allows (a request whose key or content
  // must reach only the host it names); the redirect is the answer.
  bool follow_redirects = true;
};


struct HttpError {
  enum class Kind { Timeout, Connect, BodyTooLarge, Cancelled, Other };
  Kind kind = Kind::Other;
  std::string message;         // the transport's text; may carry the URL (callers redact it)
  bool after_headers = false;  // the response's head had arrived: the failure hit the body
  long status = 0;             // the response's status when its head had arrived, else 0

  bool is_timeout() const { return kind == Kind::Timeout; }
  bool is_connect() const { return kind == Kind::Connect; }
};

using HttpOutcome = std::expected<HttpResponse, HttpError>;

// The one cancel poll of an exchange, here and in the streamed download: the exit's cancellation
// (util/exit_cancel.h), then the request's own check when it has one.
bool exchange_cancelled(const std::function<bool()>& own_check);

// The kind of a failed libcurl transfer's CURLcode (the streamed download shares the client's reading of them).
HttpError::Kind classify_transfer_error(int curl_code);

// The canonical reason phrase of a status ("Not Found"), empty for an unknown one.
std::string_view reason_phrase(long status);

class HttpClient {
 public:
  static util::Result<std::shared_ptr<HttpClient>> create(HttpLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpLimits& limits() const { return limits_; }

  // One exchange; blocks until it ends.
  HttpOutcome send(const HttpRequest& request);
  // A GET with the given headers.
  HttpOutcome get(const std::string& url, std::vector<HttpHeader> headers = {});

 private:
  explicit HttpClient(HttpLimits limits);
  struct Impl;
  HttpLimits limits_;
  std::unique_ptr<Impl> impl_;
};

// The process's client for short service calls (the language-model providers' model lists), built once on first
// use with a total limit of LLM_HTTP_TIMEOUT; HTTP_CLIENT_FAILED when it could not be built.
util::Result<std::shared_ptr<HttpClient>> llm_http_client();

}  // namespace corvane::net
