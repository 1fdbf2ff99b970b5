/*
 * Hands callers one shared mutex, initialised thread-safely on first use.
 */
#include "gateway/auth/write_queue.h"

namespace corvane::gateway {

std::mutex& request_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace corvane::gateway
