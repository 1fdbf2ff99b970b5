// Which gateway the client talks to, which bearer token it presents, and whether it may present an ambient
// credential to that gateway at all.
//
// The application folder is the desktop application's own: an absolute XDG_CONFIG_HOME, else an absolute HOME
// followed by ".config", joined with "com.corvane.zyle"; "." when neither is usable. Its `gateway-token` is written
// by the desktop application at every gateway start. An environment variable counts as set when it exists and is
// valid UTF-8, even when empty. Reads the process environment; call from one thread at a time with no concurrent
// setenv. Nothing here touches the network.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace corvane::cli::config {

inline constexpr const char* DEFAULT_SERVER = "http://127.0.0.1:8420";

std::filesystem::path app_folder();
std::filesystem::path token_file_path();

// The `--server` value, else CORVANE_ZYLE_SERVER, else DEFAULT_SERVER; used unchanged.
std::string resolve_server(const std::optional<std::string>& flag);

// The token file's content trimmed of white space; nothing when it is missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_token_file(const std::filesystem::path& path);

// `--token-file` when given (no other source is tried when it cannot be read: the refusal is written to `err`),
// else `token`, else CORVANE_ZYLE_TOKEN unchanged, else the desktop application's token file.
std::optional<std::string> resolve_token(const std::optional<std::string>& token,
                                         const std::optional<std::filesystem::path>& token_file, std::ostream& err);

// True when a token or a token file was given on the command line, or CORVANE_ZYLE_TOKEN is set.
bool explicit_token_present(const std::optional<std::string>& token,
                            const std::optional<std::filesystem::path>& token_file);

// Whether the URL's host is "localhost", an IPv4 address in 127.0.0.0/8 or ::1 — both as this check reads the
// text and as the HTTP client will read it, so a URL that the two would read differently is not loopback.
bool is_loopback_server(const std::string& url);

// Nothing when `explicit_token` is true or the server is loopback; otherwise the refusal text.
std::optional<std::string> guard_non_loopback_needs_token(const std::string& server, bool explicit_token);

}  // namespace corvane::cli::config
