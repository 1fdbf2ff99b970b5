// Reading a whole file for the command-line client (token files, inline-or-file option values). Blocking, no
// shared state. The error is the operating system's description of the failure ("No such file or directory").
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvane::cli::support {

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace corvane::cli::support
