/*
 * Turns an origin into its log name and an interface text into an origin, with the main window as
 * the fallback both ways.
 */
#include "audio/session/origin.h"

#include <array>

namespace corvane::audio::session {

std::string_view origin_name(Origin origin) {
  // Indexed by the enum's value, so the order must match `Origin`; a value of 10 or more yields
  // "MainWindow".
  static constexpr std::array<std::string_view, 10> NAMES = {"MainWindow", "Sidebar",   "TrayItem", "TrayToggle",
                                                             "Hotkey",     "OverlayPill", "Detection", "DeepLink",
                                                             "Api",        "FatalError"};
  auto index = static_cast<std::size_t>(origin);
  return index < NAMES.size() ? NAMES[index] : std::string_view("MainWindow");
}

Origin origin_from_text(const std::optional<std::string>& text) {
  if (!text) return Origin::MainWindow;
  if (*text == "sidebar") return Origin::Sidebar;
  if (*text == "tray") return Origin::TrayItem;
  if (*text == "detection") return Origin::Detection;
  if (*text == "deep_link") return Origin::DeepLink;
  return Origin::MainWindow;
}

}  // namespace corvane::audio::session
