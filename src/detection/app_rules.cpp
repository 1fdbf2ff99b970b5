/*
 * Decides by substring tests what a process is called and whether it may be reported. Callers
 * first fold a helper into its parent with resolve_helper_to_parent, then pass the resulting id
 * and name to judge_app, so ignore patterns are compared with the parent's names. Apart from the
 * mutex-guarded set that limits the suppression log, nothing is remembered between calls.
 */
#include "detection/app_rules.h"

#include <mutex>
#include <set>

#include "util/log.h"
#include "util/utf8.h"

namespace corvane::detection {
namespace {

constexpr std::string_view kLogTarget = "corvane::detection::platform";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The (pattern, bundle id) pairs already reported by the suppression log; it only grows.
bool first_suppression(const std::string& key) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> seen;
  std::lock_guard lock(mutex);
  return seen.insert(key).second;
}

}  // namespace

bool matches_ignore_pattern(std::string_view pattern, std::string_view bundle_id, std::string_view name) {
  const std::string_view trimmed = util::utf8_trim(pattern);
  // An empty needle is found in every text, so without this check a blank pattern would suppress
  // every application.
  if (trimmed.empty()) return false;
  const std::string needle = util::utf8_to_lower(trimmed);
  if (!contains(util::utf8_to_lower(bundle_id), needle) && !contains(util::utf8_to_lower(name), needle)) return false;
  // The key keeps the pattern's case but not its outer white space: " Zoom " and "Zoom" share one
  // log line per bundle id, "zoom" gets its own. The log never affects the result.
  std::string key = std::string(trimmed) + "|" + std::string(bundle_id);
  if (first_suppression(key)) CZ_INFO("ignore pattern '{}' suppressed {} ({}) from detection", trimmed, name, bundle_id);
  return true;
}

std::optional<std::pair<std::string, std::string>> resolve_helper_to_parent(std::string_view bundle_id,
                                                                            std::string_view name) {
  using Parent = std::pair<std::string, std::string>;
  const Parent safari{"com.apple.Safari", "Safari"};
  const Parent chrome{"com.google.Chrome", "Google Chrome"};
  const Parent firefox{"org.mozilla.firefox", "Firefox"};
  if (contains(bundle_id, "com.apple.WebKit")) return safari;
  // The exact id is the browser itself and must not count as its own helper; a longer id such as
  // "com.apple.Safari.Helper" does.
  if (contains(bundle_id, "com.apple.Safari") && bundle_id != "com.apple.Safari") return safari;
  if (contains(bundle_id, "com.google.Chrome.helper")) return chrome;
  if (contains(bundle_id, "org.mozilla.firefox") && contains(bundle_id, "helper")) return firefox;
  // From here the name decides, even if the bundle id belongs to no known browser. Only the
  // "webkit" test ignores case: "WebKitWebProcess" maps to Safari, but "firefox" in lower case
  // matches no row.
  if ((contains(name, "Safari") && name != "Safari") || contains(util::utf8_to_lower(name), "webkit")) return safari;
  if (contains(name, "Chrome") && name != "Google Chrome") return chrome;
  if (contains(name, "Firefox") && name != "Firefox") return firefox;
  if (contains(name, "Zoom") && name != "Zoom") return Parent{"us.zoom.xos", "Zoom"};
  return std::nullopt;
}

bool is_corvane_process(std::string_view bundle_id, std::string_view name) {
  return contains(util::utf8_to_lower(bundle_id), OWN_PROCESS_WORD) ||
         contains(util::utf8_to_lower(name), OWN_PROCESS_WORD);
}

AppVerdict judge_app(std::string_view bundle_id, std::string_view name, std::span<const std::string> patterns) {
  // Tested before the patterns, so a pattern that also matches this program neither changes the
  // verdict nor writes a suppression line.
  if (is_corvane_process(bundle_id, name)) return AppVerdict::OwnProcess;
  for (const auto& pattern : patterns) {
    if (matches_ignore_pattern(pattern, bundle_id, name)) return AppVerdict::Ignored;
  }
  return AppVerdict::Accepted;
}

}  // namespace corvane::detection
