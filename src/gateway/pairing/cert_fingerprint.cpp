#include "gateway/pairing/cert_fingerprint.h"

#include <mutex>
#include <utility>

namespace corvane::gateway {
namespace {

std::mutex& slot_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& slot() {
  static std::optional<std::string> value;
  return value;
}

}  // namespace

std::optional<std::string> cert_fingerprint() {
  std::lock_guard lock(slot_mutex());
  return slot();
}

void set_cert_fingerprint(std::string fingerprint) {
  std::lock_guard lock(slot_mutex());
  slot() = std::move(fingerprint);
}

void clear_cert_fingerprint_for_tests() {
  std::lock_guard lock(slot_mutex());
  slot().reset();
}

}  // namespace corvane::gateway
