/*
 * Supplies the version property and strips sensitive keys from a property map, judging each key by
 * a normalised form and never looking at its value.
 */
#include "analytics/event_properties.h"

#include <array>
#include <string>

#include "util/utf8.h"

#ifndef CORVANE_APP_VERSION
#define CORVANE_APP_VERSION "0.0.0"
#endif

namespace corvane::analytics {
namespace {

// Entries must be lower case without separators, since they are compared with normalised keys.
constexpr std::array<std::string_view, 5> SENSITIVE_KEYS = {"email", "error", "deviceid", "meetingtitle",
                                                            "errormessage"};

}  // namespace

std::string_view app_version() { return CORVANE_APP_VERSION; }

void insert_analytics_app_version(UsageProperties& properties) {
  properties["app_version"] = std::string(app_version());
}

bool is_sensitive_posthog_property(std::string_view key) {
  if (key.empty()) return false;
  std::string kept;
  std::size_t pos = 0;
  // Copies whole UTF-8 characters and skips separators: Device-ID becomes DeviceID, then deviceid,
  // which matches. The whole key must match, not a part of it.
  while (pos < key.size()) {
    const std::size_t start = pos;
    const char32_t cp = util::utf8_next(key, pos);
    if (cp == U'-' || cp == U'_' || util::is_unicode_whitespace(cp)) continue;
    kept.append(key.substr(start, pos - start));
  }
  const std::string normalised = util::utf8_to_lower(kept);
  for (auto sensitive : SENSITIVE_KEYS) {
    if (normalised == sensitive) return true;
  }
  return false;
}

UsageProperties sanitize_posthog_properties(UsageProperties properties) {
  std::erase_if(properties, [](const auto& entry) { return is_sensitive_posthog_property(entry.first); });
  return properties;
}

}  // namespace corvane::analytics
