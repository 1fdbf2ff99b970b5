// A path as text for messages and log lines: its bytes read as UTF-8, anything that is not becoming U+FFFD.
#pragma once

#include <filesystem>
#include <string>

#include "util/utf8.h"

namespace corvane::audio::common {

inline std::string path_text(const std::filesystem::path& path) { return util::utf8_lossy(path.string()); }

}  // namespace corvane::audio::common
