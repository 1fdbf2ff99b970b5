/*
 * Turns a path's native bytes into valid UTF-8 text.
 */
#include "recordings/path_text.h"

#include "util/utf8.h"

namespace corvane::recordings {

std::string path_text(const std::filesystem::path& path) { return util::utf8_lossy(path.native()); }

}  // namespace corvane::recordings
