/*
 * Each function cross-casts the Shell to DesktopFacts at run time, which succeeds only when the
 * shell's concrete class derives from both, and forwards the question to it.
 */
#include "shell/desktop_facts.h"

namespace corvane::shell {

Result<std::vector<Monitor>> monitors(Shell& shell) {
  auto* facts = dynamic_cast<DesktopFacts*>(&shell);
  if (!facts) return util::fail(std::string(DESKTOP_UNKNOWN));
  return facts->monitors();
}

Result<std::optional<Monitor>> primary_monitor(Shell& shell) {
  auto* facts = dynamic_cast<DesktopFacts*>(&shell);
  if (!facts) return util::fail(std::string(DESKTOP_UNKNOWN));
  return facts->primary_monitor();
}

std::optional<LogicalPosition> cursor_position(Shell& shell) {
  auto* facts = dynamic_cast<DesktopFacts*>(&shell);
  // Both fallbacks are silent, so a null cast looks the same as an unreadable pointer.
  return facts ? facts->cursor_position() : std::nullopt;
}

bool prefers_dark(Shell& shell) {
  auto* facts = dynamic_cast<DesktopFacts*>(&shell);
  return facts && facts->prefers_dark();
}

}  // namespace corvane::shell
