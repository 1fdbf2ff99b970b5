/*
 * Defines the flag, which starts false before any dynamic initialiser runs.
 */
#include "util/force_quit.h"

namespace corvane::util {

std::atomic<bool> FORCE_QUIT_REQUESTED{false};

}  // namespace corvane::util
