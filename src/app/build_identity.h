// Which build this is: the project version (from the build's project version) and the revision of the source
// tree it was built from, as 12 lower-case hex digits ("000000000000" for a tree outside git). Both are fixed
// when the program is built; the crash-evidence header line and the session marker carry them.
#pragma once

#include <string_view>

namespace corvane::app {

extern const std::string_view APP_VERSION;
extern const std::string_view GIT_SHA;

}  // namespace corvane::app
