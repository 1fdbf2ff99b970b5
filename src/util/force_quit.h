// The force-quit flag: set by the interface's force-quit command just before it exits; read by the quit guard
// (which then lets the exit through) and by the job drain (which then does not wait for jobs). One process-wide
// atomic; any thread.
#pragma once

#include <atomic>

namespace corvane::util {

extern std::atomic<bool> FORCE_QUIT_REQUESTED;

}  // namespace corvane::util
