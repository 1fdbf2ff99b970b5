// The failure of one gateway call. Its kind alone decides the process exit code: Timeout 2, Connect 3,
// AccessDenied 4 (HTTP 401 and 403), Http 1 (every other status of 400 and above), Other 1 (malformed URLs, TLS and
// transport failures, unreadable answers).
#pragma once

#include <cstdint>
#include <string>

namespace corvane::cli::client {

struct ClientError {
  enum class Kind { Timeout, Connect, AccessDenied, Http, Other };

  Kind kind = Kind::Other;
  std::uint16_t status = 0;  // AccessDenied and Http
  std::string message;       // AccessDenied, Http and Other

  static ClientError timeout() { return {Kind::Timeout, 0, {}}; }
  static ClientError connect() { return {Kind::Connect, 0, {}}; }
  static ClientError other(std::string message) { return {Kind::Other, 0, std::move(message)}; }
  // AccessDenied for 401 and 403, Http for every other status.
  static ClientError from_status(std::uint16_t status, std::string message);

  // "request timed out", "cannot connect to server", "access denied (HTTP {}): {}", "server returned HTTP {}: {}",
  // or the message itself.
  std::string text() const;
  int exit_code() const;
};

}  // namespace corvane::cli::client
