#include "config/language_preference.h"

#include <mutex>

namespace corvane::config {
namespace {

std::mutex language_mutex;
std::string& language_value() {
  static std::string value(DEFAULT_LANGUAGE);
  return value;
}

}  // namespace

std::optional<std::string> get_language_preference_internal() {
  std::lock_guard lock(language_mutex);
  return language_value();
}

bool set_language_preference_internal(std::string language) {
  std::lock_guard lock(language_mutex);
  const bool changed = language_value() != language;
  language_value() = std::move(language);
  return changed;
}

}  // namespace corvane::config
