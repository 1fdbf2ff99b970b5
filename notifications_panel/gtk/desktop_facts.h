// What the toasts read from the desktop, each read anew at every call: the work area of the monitor under the
// pointer, the pointer's position, the look (dark or light) and the wish for reduced motion.
//
// Dark: the desktop's colour-scheme preference as the shell reads it (shell/gtk/color_scheme.h). Reduced motion:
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

}  // namespace corvane::notifications_panel
