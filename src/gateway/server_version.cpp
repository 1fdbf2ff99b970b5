/*
 * Keeps one process-wide text behind a mutex, both created on first use, so no static
 * initialisation order matters; the getter returns a copy made under the lock.
 */
#include "gateway/server_version.h"

#include <mutex>

namespace corvane::gateway {
namespace {
std::mutex& version_mutex() {
  static std::mutex m;
  return m;
}
std::string& version_text() {
  static std::string text;
  return text;
}
}  // namespace

void set_server_version(std::string_view version) {
  std::lock_guard lock(version_mutex());
  version_text() = std::string(version);
}

std::string server_version() {
  std::lock_guard lock(version_mutex());
  return version_text();
}

}  // namespace corvane::gateway
