// Turns values that identify the user or the user's environment into neutral or hashed forms before they reach a
// log file or an error text: user-folder and volume names, network hosts, meeting titles, device names, URL
// credentials, queries and fragments, and API-key-like tokens. No function fails.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::util {

std::string redact_path(const std::filesystem::path& path);
std::string redact_paths_in_text(std::string_view text);

}  // namespace corvane::util
