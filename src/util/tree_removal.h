// Removing a folder with everything beneath it without ever following a symbolic link: the folder is opened
// beneath its parent with O_NOFOLLOW and every entry is removed relative to the descriptor of the folder that
// holds it (openat/unlinkat), so a link swapped in after a caller's checks cannot lead the removal out of the
// folder. A link met inside is removed as a link; the target itself must be a real folder.
//
// Errors are the system's text ("<strerror> (os error <n>)"); the first failure stops the removal and leaves the
// rest in place. Blocking file-system calls; no state, any thread.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace corvane::util {

// Removes `folder` and its contents. A folder that does not exist is success; a link in its place is refused
// (ELOOP) and left alone.
Status remove_tree_nofollow(const std::filesystem::path& folder);

}  // namespace corvane::util
