// The command through which the page reports the outcome of an update check to the log, as one machine-readable
// line: "[UPDATER] check outcome=... current=... offered=..." (plus " reason=..." for a failed check). Every value
// the page sends is redacted (URLs, paths, secrets), stripped of white space and cut to 120 characters first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"
#include "util/result.h"

namespace corvane::app {

inline constexpr std::size_t UPDATE_LOG_VALUE_CHARS = 120;

// The value prepared for the line; `fallback` when nothing is left.
std::string clean_update_log_value(const std::optional<std::string>& value, std::string_view fallback);

// The line to log, or "unknown update check outcome: {}" for an outcome other than "update_available",
// "up_to_date" and "failed".
util::Result<std::string> update_check_line(const std::string& outcome, const std::optional<std::string>& current,
                                            const std::optional<std::string>& offered,
                                            const std::optional<std::string>& error);

// log_update_check.
std::vector<shell::CommandEntry> diagnostics_commands();

}  // namespace corvane::app
