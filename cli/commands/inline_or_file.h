// The value of an option that is given either inline or as a file (`--text`/`--json-body` or `--file`). The inline
// text wins and the file is then never opened; the file's content is taken unchanged, and must be UTF-8.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::cli::commands {

// Errors: "failed to read {path}: {system description}" (or ": stream did not contain valid UTF-8"),
// "either an inline value or --file must be given".
std::expected<std::string, std::string> read_inline_or_file(const std::optional<std::string>& inline_value,
                                                            const std::optional<std::filesystem::path>& file);

}  // namespace corvane::cli::commands
