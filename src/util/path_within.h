// Whether a path lies under a folder, judged after links resolve: the one containment test of the folders that
// the program reads and writes on behalf of stored rows (meeting folders under the recordings root).
//
// Paths are compared component by component after `weakly_canonical` (links resolved as far as the path exists),
// so a sibling that only shares a name prefix is not inside, and a link inside the root that points out of it is
// outside. Pure functions apart from reading the file system's links; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::util {

// The path with links resolved as far as it exists, normalised; its lexical normal form when even that fails.
std::filesystem::path canonical_form(const std::filesystem::path& path);

// True when `path` (following links as far as they exist) lies at or under `root`.
bool is_within_root(const std::filesystem::path& root, const std::filesystem::path& path);

// True when both paths name the same components as written: repeated separators, a trailing separator and inner
// "." components say nothing; no links are resolved and no case is folded.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// True when a component of `path` is "..".
bool names_parent(const std::filesystem::path& path);

// The folder a stored meeting `folder_path` names when it lies inside `root`: a relative one is joined to the
// root (never with ".." in it), an absolute one is taken as it is; none when the root is not absolute or the
// folder resolves outside it.
std::optional<std::filesystem::path> folder_inside_root(const std::filesystem::path& root, std::string_view stored);

}  // namespace corvane::util
