// The process's open-descriptor limit. Every socket, recording file and database handle shares one descriptor
// table; the soft limit (often 1,024) is raised to the hard one at start so that many client connections cannot
// starve the files. Call before threads start.
#pragma once

#include <cstddef>

namespace corvane::util {

// Raises RLIMIT_NOFILE's soft limit to its hard limit; the soft limit in force afterwards (unchanged when the
// raise is refused).
std::size_t raise_descriptor_limit();

// The soft limit in force now.
std::size_t descriptor_limit();

}  // namespace corvane::util
