// What the toasts read from the desktop, each read anew at every call: the work area of the monitor under the
// pointer, the pointer's position, the look (dark or light) and the wish for reduced motion.
//
// Dark: the settings portal's "org.freedesktop.appearance" "color-scheme" (1 = prefer dark) when a portal
// answers on the session bus within a short time; otherwise a GTK theme name ending "-dark". Reduced motion:
// GTK's "gtk-enable-animations" off.
//
// No display: no work area and no pointer. Concurrency: GTK's main thread only.
#pragma once

#include <optional>

#include "notifications_panel/toast_layout.h"

namespace corvane::notifications_panel {

std::optional<Rect> pointer_work_area();
std::optional<Point> pointer_position();
bool desktop_prefers_dark();
bool desktop_reduces_motion();

// Whether a theme name asks for the dark look ("Adwaita-dark").
bool theme_name_is_dark(const char* theme_name);

}  // namespace corvane::notifications_panel
