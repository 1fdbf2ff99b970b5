// Icons of the toasts: the application's own icon, and the icon of a meeting application found by its name among
// the installed applications (desktop entries): the exact name first, then the prefix rule of
// `match_app_by_name`. Icons come from the icon theme; a name never becomes a file path.
//
// Each call answers a new reference (g_object_unref it) or null when there is no icon.
// Concurrency: GTK's main thread only.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace corvane::notifications_panel {

// The running application's icon at `size` pixels (its default window icon, else "com.corvane.zyle" from the
// theme, else the theme's generic application icon).
GdkPixbuf* own_app_icon(int size);
GdkPixbuf* app_icon_for_name(const std::string& name, int size);

}  // namespace corvane::notifications_panel
