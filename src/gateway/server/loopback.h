// The loopback credential file `gateway-token` in the application-data folder: the raw token of the first-party
// consumer, which the command-line client on this computer reads (trimming white space at both ends) so it needs
// no pairing. The file holds exactly the token, no line break, owner-only (0600); folders created on the way are
// owner-only (0700). Only the gateway start-up writes it; the rename makes a reader see the old or the new token
// whole, never a part.
//
// Errors: texts — "Failed to get app data directory: {}", "Failed to create app data directory: {}",
// "Failed to write loopback token file: {}". Concurrency: one writer (the start-up task); any number of readers.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace corvane::gateway::loopback {

inline constexpr std::string_view TOKEN_FILE_NAME = "gateway-token";

// The file's path in the application-data folder (config::app_data_dir). Creates nothing.
util::Result<std::filesystem::path> token_file_path();

// Creates the missing folders above `path`, then replaces the file with the token's bytes (atomic_write_with,
// 0600 temporary file "gateway-token.tmp").
util::Status write_token_file(const std::filesystem::path& path, std::string_view token);

}  // namespace corvane::gateway::loopback
