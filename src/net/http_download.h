// A streamed GET for large files (model downloads) on libcurl: the response's head (status and announced length)
// is handed to the caller before any byte of the body, and the body then arrives piece by piece, so a caller can
// refuse a bad status before it creates anything on disk and can write a multi-gigabyte body without holding it.
//
// The head also carries where a partial answer's range starts, so a resuming caller can check that the bytes it
// appends continue its file.
//
// Limits and stops: a connect limit; a no-data limit (no body byte for that long, waiting for the head included,
// ends the exchange as a read failure); a cancel check polled at least once a second, also while no byte
// arrives; a total limit only when the request sets one. Redirects are followed up to ten times; a request to an https URL never
// follows one to plain http; a custom Authorization header is never forwarded to another scheme, host or port
// (curl's own rule). Header values are never logged; only the method and the redacted URL are, at debug level.
//
// Concurrency: `stream_get` blocks its thread for the whole exchange (run it on the runtime's blocking pool); the
// callbacks run on that thread. Any number of exchanges may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

namespace corvane::net {

inline constexpr std::chrono::milliseconds DOWNLOAD_NO_DATA_LIMIT{60'000};

struct DownloadHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // none when the response announces no length
  // The first byte of a "Content-Range: bytes <first>-<last>/<size>" header; none without a readable one.
  std::optional<std::uint64_t> content_range_start;
  // The whole file's <size> of that header; none when absent or "*".
  std::optional<std::uint64_t> content_range_size;
  std::string status_line() const;              // "404 Not Found"
  bool success() const { return status >= 200 && status < 300; }
};

struct DownloadRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds no_data_timeout = DOWNLOAD_NO_DATA_LIMIT;
  std::optional<std::chrono::milliseconds> total_timeout;  // the whole exchange, body included
  // Polled at least once a second; true ends the exchange with DownloadError::Kind::Cancelled.
  std::function<bool()> cancelled;
  // Called once with the final response's head, before its first body byte (or at the end of an empty body).
  // False ends the exchange at once: stream_get then answers the head without reading the body.
  std::function<bool(const DownloadHead&)> on_head;
  // Each body piece in order; false ends the exchange with DownloadError::Kind::Refused (the caller keeps its own
  // reason).
  std::function<bool(std::string_view)> on_piece;
};

struct DownloadError {
  enum class Kind { Transport, Stalled, Cancelled, Refused };
  Kind kind = Kind::Transport;
  std::string message;      // the transport's text; may carry the URL (callers redact it)
  bool after_head = false;  // the head had been handed over: the failure hit the body
  bool timed_out = false;   // Transport: the connect or total limit ran out
  bool connect_failed = false;  // Transport: no connection could be made (name, refusal, TLS handshake)
};

// The head of the answer (of any status) when the exchange ended normally or on_head stopped it.
std::expected<DownloadHead, DownloadError> stream_get(const DownloadRequest& request);

}  // namespace corvane::net
