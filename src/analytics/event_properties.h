// What every analytics event carries and what none may carry: the application's version under "app_version", and
// the filter that removes sensitive properties before anything leaves the machine. A key is sensitive when,
// without white space, '-' and '_' and lower-cased, it reads "email", "error", "deviceid", "meetingtitle" or
// "errormessage" (so Meeting_Title, E-Mail and "device id" are, error_type and user_email are not). Pure; any
// thread.
#pragma once

#include <string_view>

#include "util/usage_properties.h"

namespace corvane::analytics {

using util::UsageProperties;

// The build's version ("0.1.0").
std::string_view app_version();

// Sets "app_version", replacing a value already there.
void insert_analytics_app_version(UsageProperties& properties);

bool is_sensitive_posthog_property(std::string_view key);

// The properties without the sensitive keys.
UsageProperties sanitize_posthog_properties(UsageProperties properties);

}  // namespace corvane::analytics
