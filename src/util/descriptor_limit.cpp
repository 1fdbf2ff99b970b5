/*
 * Reads and raises the soft RLIMIT_NOFILE; raising ends with a fresh read, so the result is what
 * the system granted.
 */
#include "util/descriptor_limit.h"

#include <sys/resource.h>

namespace corvane::util {

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  // "Unlimited" becomes the largest size_t, so comparisons against it still work.
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return descriptor_limit();
}

}  // namespace corvane::util
