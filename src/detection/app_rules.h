// The rules that turn a process using the microphone into an application worth reporting: ignore patterns,
// folding of browser and meeting-client helper processes into their parent application, and the test for this
// program's own processes. Pure functions, safe from any thread; the only shared state is the set behind the
// once-per-pair suppression log line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::detection {

// The application's name in lower case: a bundle id or name containing it (in any case) is this program.
inline constexpr std::string_view OWN_PROCESS_WORD = "corvane";

// Whether `pattern` (trimmed of Unicode white space; an empty one never matches) is contained, after full Unicode
// lower-casing of all three, in the bundle id or else in the name. The first match of each (pattern, bundle id)
// pair in the life of the process is logged: "ignore pattern '{}' suppressed {} ({}) from detection".
bool matches_ignore_pattern(std::string_view pattern, std::string_view bundle_id, std::string_view name);

// The parent application (bundle id, name) of a helper process, or none. Rows 1-4 look at the bundle id, rows
// 5-8 at the name; the first row that applies wins (a name of exactly "Zoom" has no parent, "Zoom Helper" has
// us.zoom.xos).
std::optional<std::pair<std::string, std::string>> resolve_helper_to_parent(std::string_view bundle_id,
                                                                            std::string_view name);

// True when the lower-cased bundle id or name contains OWN_PROCESS_WORD.
bool is_corvane_process(std::string_view bundle_id, std::string_view name);

enum class AppVerdict { Accepted, OwnProcess, Ignored };

// The filter applied to a resolved application: this program first, then the configured patterns in order (the
// first match ends the test).
AppVerdict judge_app(std::string_view bundle_id, std::string_view name, std::span<const std::string> patterns);

}  // namespace corvane::detection
