// Who asked for a start or a stop of a recording: the interface's main window or sidebar, the tray, the global
// shortcut, the recording pill, meeting detection, a deep link, the local gateway, or the automatic stop after a
// fatal error. One byte, in this order; the session owner and the start and stop facades carry it, the log lines
// show its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::audio::session {

enum class Origin : std::uint8_t {
  MainWindow = 0,  // also the default
  Sidebar = 1,
  TrayItem = 2,
  TrayToggle = 3,
  Hotkey = 4,
  OverlayPill = 5,
  Detection = 6,
  DeepLink = 7,
  Api = 8,
  FatalError = 9,
};

// The variant name ("MainWindow", "TrayItem", ...), as log lines show it.
std::string_view origin_name(Origin origin);

// "sidebar", "tray", "detection", "deep_link" (exact) map to their origins; anything else to MainWindow.
Origin origin_from_text(const std::optional<std::string>& text);

}  // namespace corvane::audio::session
