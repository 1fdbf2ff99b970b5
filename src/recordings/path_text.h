// How the recordings transfer writes a path as text (its error texts, the target its intent marker names): the
// path's bytes as UTF-8 with any invalid sequence replaced, so that a name in another encoding stays readable.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::recordings {

std::string path_text(const std::filesystem::path& path);

}  // namespace corvane::recordings
