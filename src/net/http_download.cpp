/*
 * Runs one GET per call on a curl handle of its own, so calls share nothing here but curl's
 * one-time global set-up. While curl_easy_perform blocks, curl calls back on the same thread with
 * body pieces and progress ticks, and both callbacks work on one Transfer on the caller's stack. A
 * callback can stop curl only with a bare failure code, so it first records its reason in the
 * Transfer. Afterwards stream_get turns those flags, and then curl's own code, into the head or a
 * DownloadError.
 */
#include "net/http_download.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "util/exit_cancel.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::net {
namespace {

constexpr std::string_view kLogTarget = "corvane::net::http_download";

struct Transfer {
  CURL* easy = nullptr;
  const DownloadRequest* request = nullptr;
  std::optional<DownloadHead> head;
  bool head_refused = false;
  bool piece_refused = false;
  bool cancelled = false;
  bool stalled = false;
  // Starts at -1, a count curl never reports, so the first progress call always counts as a change
  // and starts the no-data clock there.
  curl_off_t last_bytes = -1;
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
};

// The two numbers are independent: a readable start with an unknown size leaves only `size` empty.
struct ContentRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> size;
};

// "bytes 100-199/200" gives 100 and 200 ("/*": no size); any other form gives neither.
ContentRange content_range(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  constexpr std::string_view unit = "bytes ";
  if (value.size() <= unit.size() || value.substr(0, unit.size()) != unit) return {};
  value.remove_prefix(unit.size());
  std::uint64_t first = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
  if (ec != std::errc() || end == value.data() || end == value.data() + value.size() || *end != '-') return {};
  ContentRange out{first, std::nullopt};
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return out;
  auto rest = value.substr(slash + 1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  std::uint64_t size = 0;
  const auto [size_end, size_ec] = std::from_chars(rest.data(), rest.data() + rest.size(), size);
  // The size counts only when digits fill the whole rest: "200" gives 200, while "*" or "200x"
  // leaves it empty and keeps the start.
  if (size_ec == std::errc() && size_end == rest.data() + rest.size() && size_end != rest.data()) out.size = size;
  return out;
}

DownloadHead read_head(CURL* easy) {
  DownloadHead head;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
  curl_off_t length = -1;
  // curl reports -1 for an unannounced length; the check keeps that from becoming a huge unsigned
  // number.
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  curl_header* range = nullptr;
  // Request -1 selects the last response of a redirect chain. The header struct belongs to the
  // handle and later header calls may overwrite it, so its value is parsed at once into plain
  // numbers.
  if (curl_easy_header(easy, "Content-Range", 0, CURLH_HEADER, -1, &range) == CURLHE_OK && range && range->value) {
    const auto parsed = content_range(range->value);
    head.content_range_start = parsed.first;
    head.content_range_size = parsed.size;
  }
  return head;
}

// Hands the head over once; false when the caller refused it.
bool deliver_head(Transfer& t) {
  // A filled head marks the delivery as done, so on_head runs once however many pieces follow, and
  // later calls only repeat its verdict.
  if (t.head) return !t.head_refused;
  t.head = read_head(t.easy);
  if (t.request->on_head && !t.request->on_head(*t.head)) t.head_refused = true;
  return !t.head_refused;
}

size_t on_streamed_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The head goes out before the first piece is looked at, so on_head has accepted the status
  // before on_piece sees a byte.
  if (!deliver_head(t)) return 0;
  if (exchange_cancelled(t.request->cancelled)) {
    t.cancelled = true;
    return 0;
  }
  if (t.request->on_piece && !t.request->on_piece(std::string_view(data, n))) {
    t.piece_refused = true;
    return 0;
  }
  return n;
}

// curl calls this about once a second even when nothing arrives, which is what lets a silent
// transfer be cancelled or declared stalled. A non-zero return aborts the transfer.
int on_streamed_progress(void* user, curl_off_t, curl_off_t now_bytes, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (exchange_cancelled(t.request->cancelled)) {
    t.cancelled = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  // Any change of the byte count restarts the clock. With a limit of 60 seconds, a count that
  // stays at 4096 for that long ends the transfer. A limit of zero does not mean unlimited: the
  // first unchanged count would stop it.
  if (now_bytes != t.last_bytes) {
    t.last_bytes = now_bytes;
    t.last_data = now;
  } else if (now - t.last_data >= t.request->no_data_timeout) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

// Whole seconds read as seconds, the rest as milliseconds: 60000 gives "60 seconds", 1500 gives
// "1500 ms".
std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} seconds", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

bool is_https(std::string_view url) {
  return url.size() >= 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
           return (a | 0x20) == b || a == b;
         });
}

}  // namespace

std::string DownloadHead::status_line() const {
  HttpResponse response;
  response.status = status;
  return response.status_line();
}

std::expected<DownloadHead, DownloadError> stream_get(const DownloadRequest& request) {
  if (util::cancelled_for_exit()) {
    return std::unexpected(DownloadError{DownloadError::Kind::Cancelled, "Request cancelled"});
  }
  static std::once_flag global_init;
  // curl's global set-up must run once before any handle is used; call_once makes simultaneous
  // first downloads wait for it.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(DownloadError{DownloadError::Kind::Transport, std::string(HTTP_CLIENT_FAILED)});
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) {
    // curl sends a header with an empty value only when it is written "Name;". "Name:" would
    // instead remove that header from the request.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // curl keeps bare pointers to this object, the header list and the error buffer, so all three
  // must outlive curl_easy_perform.
  Transfer t;
  t.easy = easy;
  t.request = &request;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_HTTP_REDIRECTS);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, is_https(request.url) ? "https" : "http,https");
  // Credentials stay with the host they were meant for (curl also drops them on a scheme or port change).
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_streamed_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // curl leaves progress calls off by default; without this line neither the stall check nor a
  // cancel during silence would work.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_streamed_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  CZ_DEBUG("HTTP GET (streamed) {}", util::redact_url(request.url));
  const CURLcode code = curl_easy_perform(easy);
  std::expected<DownloadHead, DownloadError> result;
  // A refused head makes curl fail with a write error, yet the caller asked for that stop, so it
  // is answered like a normal end.
  if (code == CURLE_OK || t.head_refused) {
    // An empty body never reached the write callback, so on_head runs here. Its verdict no longer
    // matters, since the head is returned either way.
    if (!t.head) deliver_head(t);
    result = *t.head;
  } else {
    DownloadError error;
    error.after_head = t.head.has_value();
    // The flags come before curl's code, which would say only that a callback stopped the
    // transfer.
    if (t.cancelled) {
      error.kind = DownloadError::Kind::Cancelled;
      error.message = "Request cancelled";
    } else if (t.stalled) {
      error.kind = DownloadError::Kind::Stalled;
      error.message = "No data received for " + duration_text(request.no_data_timeout);
    } else if (t.piece_refused) {
      error.kind = DownloadError::Kind::Refused;
      error.message = "Body refused";
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
      error.message = "Redirect refused: an https request does not follow a redirect to http";
    } else {
      // curl does not fill the buffer for every failure; the generic text of the code stands in
      // when it is empty.
      error.message = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
      error.timed_out = classify_transfer_error(code) == HttpError::Kind::Timeout;
      error.connect_failed = classify_transfer_error(code) == HttpError::Kind::Connect;
    }
    CZ_DEBUG("Streamed GET of {} failed: {}", util::redact_url(request.url),
             util::redact_urls_in_text(error.message));
    result = std::unexpected(std::move(error));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return result;
}

}  // namespace corvane::net
