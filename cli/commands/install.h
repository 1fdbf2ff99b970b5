// `install-cli`: makes this program callable by name from a shell. It places "corvane-zyle" in a folder (default
// ~/.local/bin): a symbolic link to the running executable, or with --copy (or where links cannot be made) a copy
// with mode 0755, and tells the user when that folder is not on PATH. It edits no shell profile and makes no
// gateway call. An existing file there is replaced only with --force, by a new one made beside it and renamed over
// it (a failure leaves the old one in place); a folder there and the running executable itself are never replaced
// (run from an installed copy, source and target would be one file).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "output/output.h"

namespace corvane::cli::commands::install {

// Whether `folder` equals one of PATH's pieces component by component: empty pieces skipped, repeated and
// trailing separators and inner "." components ignored, a leading "." or ".." kept; no link is resolved and
// nothing is made absolute.
bool folder_on_path(const std::filesystem::path& folder, std::string_view path_variable);

// Answers the exit code (0 or 1); errors go to standard error.
int run(const std::optional<std::filesystem::path>& dir, bool force, bool copy, const output::OutputFlags& flags);

}  // namespace corvane::cli::commands::install
