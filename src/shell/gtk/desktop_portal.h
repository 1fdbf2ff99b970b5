// The D-Bus address of the desktop portal, which the colour-scheme watch and the global-shortcuts backend both
// talk to: its well-known bus name and the object that carries every portal interface.
#pragma once

namespace corvane::shell::gtk {

inline constexpr const char* kDesktopPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kDesktopPortalPath = "/org/freedesktop/portal/desktop";

}  // namespace corvane::shell::gtk
