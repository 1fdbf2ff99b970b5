/*
 * Sends HTTP requests through libcurl, with a new easy handle for each `send` and one share object
 * per client that carries connections, name lookups and TLS sessions from one request to the next.
 * `send` blocks while curl calls back for headers, body and progress; the callbacks record in one
 * `Exchange` why they stopped a transfer, and `send` reads those marks before it falls back to
 * curl's own code. A pinned client compares the URL's host and port with its pins before it makes
 * a handle. An answer with an error status is still a response: `HttpError` is for exchanges that
 * were refused, cancelled or broke off.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "util/exit_cancel.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::net {

namespace {

constexpr std::string_view kLogTarget = "corvane::net::http_client";

// Compares without regard to case, as header names and URL schemes need. The casts matter:
// `tolower` is undefined for a negative `char`.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_https(std::string_view url) {
  return url.size() >= 8 && iequals(url.substr(0, 8), "https://");
}

// What one exchange collects while curl runs it.
struct Exchange {
  // Borrowed from the caller of `send`, which blocks until the exchange is over.
  const HttpRequest* request = nullptr;
  std::size_t max_body = MAX_HTTP_BODY_BYTES;
  HttpResponse response;
  bool body_too_large = false;
  bool sink_refused = false;
  bool head_refused = false;
  bool head_reported = false;
  // Set by the first body bytes, which come only after a complete head.
  bool headers_done = false;
  CURL* easy = nullptr;

  // Hands the head to the request's hook once; false when the hook refused it.
  bool report_head() {
    // True also when the hook has already had the head, so each body piece can ask again without a
    // second report.
    if (head_reported || !request->on_head) return true;
    head_reported = true;
    // Asked of curl here because `send` fills in the status only after the transfer, too late for
    // a hook that decides on it.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    if (request->on_head(response)) return true;
    head_refused = true;
    return false;
  }
};

// Returning anything but the piece's size makes curl stop with a write error, so each refusal sets
// its own mark first; without it `send` could not tell one from another.
size_t on_exchange_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex->headers_done = true;
  if (!ex->report_head()) return 0;
  // A sink takes the pieces as they come, and the body limit below does not apply to it.
  if (ex->request->body_sink) {
    if (!ex->request->body_sink(std::string_view(data, n))) {
      ex->sink_refused = true;
      return 0;
    }
    return n;
  }
  // Checked before appending, so the body never grows past the limit. With a limit of 1000 and 900
  // held, a piece of 100 still fits and one of 101 ends the transfer.
  if (ex->response.body.size() + n > ex->max_body) {
    ex->body_too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  ex->response.body.append(data, n);
  return n;
}

// Curl hands over one header line per call, line ending included. Each path returns the full size,
// since a smaller number would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();  // a new response (after a redirect or a 100 Continue)
    return size * count;
  }
  // The blank line that closes a head.
  if (line.empty()) return size * count;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // Repeated headers stay as separate entries in the order received; `HttpResponse::header`
  // returns the first.
  ex->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value), false});
  return size * count;
}

// Curl calls this about once a second even when no data moves, which is how a silent server can
// still be given up. A nonzero return ends the transfer as CURLE_ABORTED_BY_CALLBACK, which
// `classify_transfer_error` turns into `Cancelled`.
int on_exchange_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return exchange_cancelled(ex->request->cancelled) ? 1 : 0;
}


// The "host:port" of a pin entry "host:port:address" (an IPv6 host in brackets), lower-cased.
std::optional<std::string> pin_origin(std::string_view entry) {
  // For "Host:443:address" the host ends at 4 and the port at 8, which gives "host:443". A
  // bracketed host has colons of its own, so its end is the closing bracket and not the first
  // colon.
  std::size_t host_end = 0;
  if (entry.starts_with('[')) {
    host_end = entry.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  } else {
    host_end = entry.find(':');
  }
  // Covers an entry without a colon, one that ends at the bracket, and one with something else
  // after the bracket.
  if (host_end == std::string_view::npos || host_end >= entry.size() || entry[host_end] != ':') return std::nullopt;
  const auto port_end = entry.find(':', host_end + 1);
  if (port_end == std::string_view::npos) return std::nullopt;
  std::string out(entry.substr(0, port_end));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The "host:port" libcurl itself reads from `url` (its default port filled in), lower-cased; none when libcurl
// cannot read it.
std::optional<std::string> curl_origin(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<std::string> out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + ":" + port;
    std::transform(out->begin(), out->end(), out->begin(), [](unsigned char c) { return std::tolower(c); });
  }
  // Both are still null when an earlier step failed, which `curl_free` accepts.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(handle);
  return out;
}

// Owns what one transfer hands to curl by pointer. Curl copies neither the header list nor the
// form, so they must live until the transfer ends; the destructor also covers each early return of
// `send`.
struct EasyHandle {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  ~EasyHandle() {
    if (mime) curl_mime_free(mime);
    curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

// Adds the form's parts; the error names the part that curl refused.
std::optional<std::string> build_mime(EasyHandle& handle, const std::vector<MultipartPart>& parts) {
  handle.mime = curl_mime_init(handle.easy);
  if (!handle.mime) return std::string("Failed to create multipart form");
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(handle.mime);
    if (!p) return fmt::format("Failed to add form part '{}'", part.name);
    CURLcode code = curl_mime_name(p, part.name.c_str());
    // Copies the data by its length, so a part may hold zero bytes. After the first refusal the
    // remaining steps are skipped and its code is kept for the message.
    if (code == CURLE_OK) code = curl_mime_data(p, part.data.data(), part.data.size());
    if (code == CURLE_OK && part.file_name) code = curl_mime_filename(p, part.file_name->c_str());
    if (code == CURLE_OK && part.mime_type) code = curl_mime_type(p, part.mime_type->c_str());
    if (code != CURLE_OK) return fmt::format("Failed to add form part '{}': {}", part.name, curl_easy_strerror(code));
  }
  return std::nullopt;
}

}  // namespace

// `send` passes the result's `data()` to curl as a C string, so every name must stay a literal
// that ends in a zero byte.
std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

// Taken from this table, not from the server's answer; a status outside it gives an empty phrase,
// and `status_line` then shows the number alone: "404 Not Found", but "418".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string HttpResponse::status_line() const {
  const auto phrase = reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Curl keeps a raw pointer to this object as the lock callbacks' user data, so it must stay at one
// address for as long as the share exists.
struct HttpClient::Impl {
  CURLSH* share = nullptr;
  curl_slist* pins = nullptr;  // CURLOPT_RESOLVE entries
  std::vector<std::string> pinned_origins;  // their "host:port", the only ones a pinned client sends to
  // One mutex for each kind of shared data, so a name lookup does not wait for the connection
  // cache.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // Shared and exclusive access are treated alike: both take the mutex.
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Impl*>(self)->locks[data].unlock(); }
};

util::Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpLimits limits) {
  // Curl's global setup runs once per process, however many clients are made and from whichever
  // threads.
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto client = std::shared_ptr<HttpClient>(new HttpClient(limits));
  client->impl_ = std::make_unique<Impl>();
  client->impl_->share = curl_share_init();
  if (!client->impl_->share) return util::fail(std::string(HTTP_CLIENT_FAILED));
  // The lock callbacks and their user data go in before any data is shared, since sends on several
  // threads may use the share at once.
  curl_share_setopt(client->impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(client->impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(client->impl_->share, CURLSHOPT_USERDATA, client->impl_.get());
  curl_share_setopt(client->impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(client->impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(client->impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // One unreadable pin fails the whole client, so a typing mistake cannot quietly leave a host
  // unpinned.
  for (const auto& pin : limits.pinned_hosts) {
    auto origin = pin_origin(pin);
    if (!origin) return util::fail(fmt::format("{}: unreadable pin", HTTP_CLIENT_FAILED));
    client->impl_->pinned_origins.push_back(std::move(*origin));
    // An IPv6 literal is never resolved, and libcurl refuses a bracketed name in its pins: only enforced.
    if (pin.starts_with('[')) continue;
    // Kept in a separate variable because a failed append returns null; the old list stays in
    // `pins` for the destructor to free.
    curl_slist* grown = curl_slist_append(client->impl_->pins, pin.c_str());
    if (!grown) return util::fail(std::string(HTTP_CLIENT_FAILED));
    client->impl_->pins = grown;
  }
  return client;
}

HttpClient::HttpClient(HttpLimits limits) : limits_(limits) {}

// No `send` may still be running: curl does not free a share that an easy handle still uses. The
// null checks serve a client whose creation failed halfway.
HttpClient::~HttpClient() {
  if (impl_ && impl_->share) curl_share_cleanup(impl_->share);
  if (impl_) curl_slist_free_all(impl_->pins);
}

HttpOutcome HttpClient::send(const HttpRequest& request) {
  // Asked before anything is set up, so a request made during the exit does not connect.
  if (util::cancelled_for_exit()) return std::unexpected(HttpError{HttpError::Kind::Cancelled, "Request cancelled"});
  // Host and port must both match: a pin for port 443 refuses the same host on 8443. A URL that
  // libcurl cannot read is refused as well.
  if (!impl_->pinned_origins.empty()) {
    const auto origin = curl_origin(request.url);
    if (!origin || std::find(impl_->pinned_origins.begin(), impl_->pinned_origins.end(), *origin) ==
                       impl_->pinned_origins.end()) {
      return std::unexpected(HttpError{HttpError::Kind::Other, "Request refused: its host is not the pinned one"});
    }
  }
  EasyHandle handle;
  if (!handle.easy) return std::unexpected(HttpError{HttpError::Kind::Other, std::string(HTTP_CLIENT_FAILED)});
  CURL* easy = handle.easy;
  Exchange ex;
  ex.request = &request;
  ex.easy = easy;
  ex.max_body = limits_.max_body_bytes;
  // Curl writes its detailed message here during the transfer. It starts empty because some
  // failures leave none.
  char error_text[CURL_ERROR_SIZE] = {0};

  for (const auto& h : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // Curl copies the line, so the temporary string may go.
    handle.headers = curl_slist_append(handle.headers, line.c_str());
  }
  // A form takes precedence over a plain body when a request has both.
  if (request.multipart) {
    if (auto refused = build_mime(handle, *request.multipart)) {
      return std::unexpected(HttpError{HttpError::Kind::Other, *refused});
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, handle.mime);
  } else if (request.body) {
    // The explicit size lets a body hold zero bytes; curl would otherwise measure it as a C
    // string. The body itself is not copied, so it must stay unchanged until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == HttpMethod::Post || request.method == HttpMethod::Put) {
    // Without this empty body, curl would send a Post as a GET.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }
  // A body makes curl send POST; the other methods name themselves over it.
  if (request.method == HttpMethod::Put || request.method == HttpMethod::Delete) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
  }

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  // Keeps curl from using signals for name lookup timeouts, which do not go together with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects need the consent of both the client and the request.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, limits_.follow_redirects && request.follow_redirects ? 1L : 0L);
  if (impl_->pins) curl_easy_setopt(easy, CURLOPT_RESOLVE, impl_->pins);
  // An empty proxy name turns every proxy off, the environment's included.
  if (!impl_->pinned_origins.empty() || !limits_.use_environment_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_HTTP_REDIRECTS);
  // Audio and keys sent over https never continue in clear text.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, starts_with_https(request.url) ? "https" : "http,https");
  // Keeps a POST a POST across a 301 or 302, where curl would otherwise go on with a GET.
  curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()));
  // The request's own limit wins over the client's; with neither, the whole transfer has no time
  // limit.
  if (auto total = request.total_timeout ? request.total_timeout : limits_.total_timeout) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
  }
  if (auto no_data = request.no_data_timeout ? request.no_data_timeout : limits_.no_data_timeout) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Curl takes whole seconds and reads 0 as no limit, so the value is rounded up and is at least
    // 1: 1500 ms gives 2, and 0 ms gives 1. Less than one byte a second for that long ends the
    // transfer as a timeout.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>((no_data->count() + 999) / 1000)));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_exchange_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  // Progress calls are off by default; without this line the cancel poll would never run.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_exchange_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);
  // The empty string offers every encoding this libcurl can decode. The body callback then gets
  // decoded bytes, and those are what the body limit counts.
  if (request.decompress) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (limits_.max_idle_connections) curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, *limits_.max_idle_connections);

  // Only the method and the redacted URL: header values (credentials among them) are never logged.
  CZ_DEBUG("HTTP {} {}", method_name(request.method), util::redact_url(request.url));
  const CURLcode code = curl_easy_perform(easy);
  // Stays 0 when no answer came at all.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    HttpError error;
    error.after_headers = ex.headers_done || status != 0;
    error.status = status;
    // The marks are read before curl's code, because a body over the limit, a refused head and a
    // refusing sink all reach this point as the same write error.
    if (ex.body_too_large) {
      error.kind = HttpError::Kind::BodyTooLarge;
      error.message = fmt::format("Response body exceeds {} MiB", limits_.max_body_bytes / (1024 * 1024));
    } else if (ex.head_refused) {
      error.message = "Response refused";
      error.after_headers = true;
    } else if (ex.sink_refused) {
      error.message = "Body sink refused data";
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400) {
      // The status is still the redirect's own, since curl stopped before contacting the new
      // address.
      error.message = "Redirect refused: an https request does not follow a redirect to http";
    } else {
      error.kind = classify_transfer_error(code);
      // The buffer's text is more exact than the general one for the code, so it is used when curl
      // wrote one.
      error.message = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
      if (error.kind == HttpError::Kind::Cancelled) error.message = "Request cancelled";
    }
    CZ_DEBUG("HTTP request to {} failed: {}", util::redact_url(request.url), util::redact_urls_in_text(error.message));
    return std::unexpected(std::move(error));
  }
  ex.response.status = status;
  // An answer without a body, such as a 204, never reached the body callback, so its head goes to
  // the hook here. When the hook has already had it, this does nothing.
  if (!ex.report_head()) {
    return std::unexpected(HttpError{HttpError::Kind::Other, "Response refused", true, status});
  }
  return std::move(ex.response);
}

HttpOutcome HttpClient::get(const std::string& url, std::vector<HttpHeader> headers) {
  HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  return send(request);
}

util::Result<std::shared_ptr<HttpClient>> llm_http_client() {
  // Built on the first call and shared by all later ones; the language makes that first call run
  // once even across threads. A failure is kept too, so later calls return it without a new try.
  static const util::Result<std::shared_ptr<HttpClient>> client = [] {
    auto made = HttpClient::create(HttpLimits{.total_timeout = LLM_HTTP_TIMEOUT});
    if (!made) return util::Result<std::shared_ptr<HttpClient>>(util::fail(std::string(HTTP_CLIENT_FAILED)));
    return made;
  }();
  return client;
}

bool exchange_cancelled(const std::function<bool()>& own_check) {
  return util::cancelled_for_exit() || (own_check && own_check());
}

// Running out of time while connecting is a `Timeout`, not `Connect`, as curl uses one code for
// all its time limits. A failed TLS handshake counts as `Connect`, while a certificate that fails
// verification has its own code and falls to `Other`.
HttpError::Kind classify_transfer_error(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return HttpError::Kind::Connect;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpError::Kind::Cancelled;
    default:
      return HttpError::Kind::Other;
  }
}

}  // namespace corvane::net
