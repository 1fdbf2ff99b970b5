// Turns values that identify the user or the user's environment into neutral or hashed forms before they reach a
// log file or an error text: user-folder and volume names, network hosts, meeting titles, device names, URL
// credentials, queries and fragments, and API-key-like tokens. No function fails; any thread may call any of them.
//
// Two kinds of use: the log formatter runs sanitize_log_line and neutral_log_parts on every record; code everywhere
// calls the other functions explicitly on the values it logs or puts into error texts.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace corvane::util {

// "dev#" + FNV-1a 32 of the name as 8 lower-case hex digits; names longer than 4 bytes are remembered (at most
// 256) so that later log lines holding them are rewritten to the token.
std::string hash_and_remember(std::string_view name);

// "<title:N chars>" with N the number of Unicode scalar values.
std::string title_token(std::string_view title);

// Device names and titles in their redacted forms: a text gives its token; an optional gives "None" or
// "Some(<token>)"; a list gives "[" + tokens joined by ", " + "]".
std::string redact_device(std::string_view name);
std::string redact_device(const std::string& name);
std::string redact_device(const char* name);
std::string redact_device(const std::optional<std::string>& name);
std::string redact_device(const std::vector<std::string>& names);
std::string redact_title(std::string_view title);
std::string redact_title(const std::string& title);
std::string redact_title(const char* title);
std::string redact_title(const std::optional<std::string>& title);
std::string redact_title(const std::vector<std::string>& titles);

// The redacted form of an optional text or a list of texts under any transformer (such as hash_and_remember or
// title_token): "None" / "Some(<t>)" and "[<t>, <t>]".
using RedactTransform = std::function<std::string(std::string_view)>;
std::string redact_with(const std::optional<std::string>& value, const RedactTransform& transform);
std::string redact_with(const std::vector<std::string>& values, const RedactTransform& transform);

// Paths: user and volume folders ("<user>", "<volume>"), network hosts ("<host>") and the titles of meeting-folder
// names (the title token) replaced. Invalid UTF-8 becomes U+FFFD.
std::string redact_path(const std::filesystem::path& path);
std::string redact_paths_in_text(std::string_view text);

// URLs: user information, query and fragment removed ("?<redacted>" marks a removed query).
std::string redact_url(std::string_view url);
std::string redact_urls_in_text(std::string_view text);

// API-key-like tokens replaced by "[redacted]".
std::string redact_secrets(std::string_view text);

// The per-line pass of the log formatter: remembered device names (longest first) and paths as above, and
// credentials: URL user information, values of secret-named query parameters, Authorization and API-key field
// values, bearer tokens and API-key-like runs. Runs of hex digits of one case (checksums) stay readable.
// An empty result means the line stands as it is (nothing is copied).
std::optional<std::string> sanitize_log_line(std::string_view line);

// "analytics" -> "metrics" (and the capitalised and upper-case forms). Empty result: unchanged.
std::optional<std::string> neutral_log_terms(std::string_view text);

// Target, file and message of one record, rewritten: target and file always go through neutral_log_terms, the
// message only when the target contains "::analytics".
std::tuple<std::string, std::string, std::string> neutral_log_parts(std::string_view target, std::string_view file,
                                                                    std::string_view message);

}  // namespace corvane::util
