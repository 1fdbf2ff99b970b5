// The one guard every destructive file operation on a meeting folder goes through, and the meeting-folder name
// pattern it checks.
//
// A meeting folder is named "<title>_YYYY-MM-DD_HH-MM" (the title may be empty, as for a meeting named only with
// spaces). `guard_meeting_folder` accepts a folder only when it is an absolute path that exists, its canonical
// form (links resolved) lies strictly inside the canonical recordings root, and its final name has the pattern;
// it answers the canonical path, which the caller then acts on (so a link swapped in later is not followed).
// Refusals read "<folder> is not a meeting folder". Blocking file-system calls; no state, any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace corvane::util {

// True when the last 17 bytes are "_", four ASCII digits, "-", two digits, "-", two digits, "_", two digits,
// "-", two digits; anything may come before them (nothing included) except a '/' or a NUL.
bool is_meeting_folder_name(std::string_view name);

// True when `path` lies strictly below `root`, compared component by component (both taken as given).
bool strictly_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The canonical meeting folder, or "<folder> is not a meeting folder" (the folder as given).
Result<std::filesystem::path> guard_meeting_folder(const std::filesystem::path& folder,
                                                   const std::filesystem::path& recordings_root);

}  // namespace corvane::util
