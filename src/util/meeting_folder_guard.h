// The one guard every destructive file operation on recordings goes through, and the meeting-folder name pattern
// it checks.
//
// A meeting folder is named "<title>_YYYY-MM-DD_HH-MM" (the title may be empty, as for a meeting named only with
// spaces). `verify_delete_target` decides whether a target may be destroyed: an absolute target inside an
// absolute recordings root, with no ".." component and no link as its last component; in meeting-folder mode it
// lies strictly inside the root and its final name has the pattern, in whole-folder mode it is the root itself
// and the root is named "corvane-recordings". Both sides are then compared in canonical form (links resolved), so
// a folder reached through a linked root passes and a link inside the root that leads out does not. A target that
// does not exist passes (there is nothing to destroy). The refusals are the texts listed with each step in the
// .cpp; paths in them are shown plainly (callers redact before logging).
//
// `guard_meeting_folder` is the stricter form for writers that act on an existing folder: the delete guard in
// meeting-folder mode, then the folder must exist and be a folder; it answers the canonical path, which the caller
// then acts on (so a link swapped in later is not followed). Its refusal reads "<folder> is not a meeting folder".
//
// Blocking file-system calls (metadata and canonical paths); no state, any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace corvane::util {

// The fixed name of the recordings folder; only a root of this name may be removed as a whole.
inline constexpr std::string_view RECORDINGS_FOLDER_NAME = "corvane-recordings";

// True when the last 17 bytes are "_", four ASCII digits, "-", two digits, "-", two digits, "_", two digits,
// "-", two digits; anything may come before them (nothing included) except a '/' or a NUL.
bool is_meeting_folder_name(std::string_view name);

// True when `path` lies strictly below `root`, compared component by component (both taken as given).
bool strictly_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// Success, or the reason the target may not be destroyed (whole_folder: the root itself, else a meeting folder).
Status verify_delete_target(const std::filesystem::path& target, const std::filesystem::path& recordings_root,
                            bool whole_folder);

// The canonical meeting folder, or "<folder> is not a meeting folder" (the folder as given).
Result<std::filesystem::path> guard_meeting_folder(const std::filesystem::path& folder,
                                                   const std::filesystem::path& recordings_root);

}  // namespace corvane::util
