// The only way the command-line client speaks HTTP to the gateway: one blocking call per verb on libcurl.
//
// Every call builds a fresh connection (nothing pooled), speaks HTTP/1.1 to http or https URLs only, ignores
// proxy settings of the environment (a proxy would carry the token past the loopback guard), follows no
// redirects, and sends `X-Corvane-Client-Version` plus, when a token is given, "Authorization: Bearer <token>".
// `timeout` is both the connect timeout and the deadline of the whole exchange; zero means no deadline. HTTPS
// uses the system's root certificates and host-name check.
//
// Errors (`ClientError`): before a status line arrives, a passed deadline is Timeout, a refused, reset or aborted
// connection or a failed name lookup is Connect, anything else Other with the transport's description. A status
// of 400 and above is AccessDenied or Http whose message is the gateway's trimmed "error"."message", else the
// first 2,000 characters of the trimmed body, else the status line's reason. After a success status any failure
// while reading the body is Other "invalid response body: ...".
//
// Requires `curl_global_init` once per process before the first call (the program's `main` does it). Calls hold no
// shared state and may run on several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/client_error.h"
#include "support/files.h"

namespace corvane::cli::client {

using Json = nlohmann::json;
using Token = std::optional<std::string>;
template <class T>
using Result = std::expected<T, ClientError>;

// Whole seconds as a call's timeout, saturating instead of overflowing.
std::chrono::milliseconds timeout_seconds(std::uint64_t seconds);

// The answer parsed as JSON (at most 64 MiB; an empty body is an invalid one).
Result<Json> get_json(const std::string& url, const Token& token, std::chrono::milliseconds timeout);
// The answer as UTF-8 text (at most 10,485,760 bytes).
Result<std::string> get_text(const std::string& url, const Token& token, std::chrono::milliseconds timeout);
// Write calls send `body` compactly as application/json and answer the parsed answer, JSON null for a blank one.
Result<Json> post_json(const std::string& url, const Token& token, const Json& body, std::chrono::milliseconds timeout);
Result<Json> put_json(const std::string& url, const Token& token, const Json& body, std::chrono::milliseconds timeout);
Result<Json> patch_json(const std::string& url, const Token& token, const Json& body, std::chrono::milliseconds timeout);
// Streams the whole file (not read from before) as the application/octet-stream body, with the size it had when
// it was opened as Content-Length, so memory stays flat whatever its size; answers like post_json. A read failure
// during the upload, a file that ended early included, ends the transfer as Other "failed to read {path}: {why}".
Result<Json> post_binary(const std::string& url, const Token& token, support::InputFile& file,
                         std::chrono::milliseconds timeout);
// Succeeds as soon as a success status line and its headers arrived; the body is not read.
Result<void> delete_request(const std::string& url, const Token& token, std::chrono::milliseconds timeout);

}  // namespace corvane::cli::client
