/*
 * Turns the build's key and host macros into the analytics settings, trimming both before deciding
 * whether analytics may be enabled.
 */
#include "analytics/config.h"

#include "util/utf8.h"

#ifndef CORVANE_ANALYTICS_KEY
#define CORVANE_ANALYTICS_KEY ""
#endif
#ifndef CORVANE_ANALYTICS_HOST
#define CORVANE_ANALYTICS_HOST ""
#endif

namespace corvane::analytics {

AnalyticsConfig analytics_config(std::string_view api_key, std::string_view host) {
  AnalyticsConfig config;
  config.api_key = std::string(util::utf8_trim(api_key));
  const std::string_view trimmed_host = util::utf8_trim(host);
  if (!trimmed_host.empty()) config.host = std::string(trimmed_host);
  // Tests the trimmed values, so a key of mere spaces or a blank host leaves analytics off.
  config.enabled = !config.api_key.empty() && config.api_key != PLACEHOLDER_KEY && config.host.has_value();
  return config;
}

AnalyticsConfig built_in_analytics_config() { return analytics_config(CORVANE_ANALYTICS_KEY, CORVANE_ANALYTICS_HOST); }

}  // namespace corvane::analytics
