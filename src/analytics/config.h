// The product-analytics settings: the service's project key and the base address of its ingestion endpoint, both
// fixed when the program is built (CMake cache settings CORVANE_ANALYTICS_KEY and CORVANE_ANALYTICS_HOST, empty
// by default). Analytics can only be on when both are set: a build without them sends nothing, whatever the
// interface asks. Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::analytics {

inline constexpr std::string_view PLACEHOLDER_KEY = "PLACEHOLDER_NOT_SET";

struct AnalyticsConfig {
  std::string api_key;              // trimmed of Unicode white space
  std::optional<std::string> host;  // trimmed; none when empty
  bool enabled = false;             // a key other than the placeholder, and a host
};

// The settings from a key and a host as written.
AnalyticsConfig analytics_config(std::string_view api_key, std::string_view host);

// The settings this program was built with.
AnalyticsConfig built_in_analytics_config();

}  // namespace corvane::analytics
