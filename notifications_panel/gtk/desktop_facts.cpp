/*
 * Answers questions about the desktop straight from GDK and GTK, with nothing cached between
 * calls. The work area builds on the pointer's position: the position picks a monitor, and the
 * monitor gives its usable area. A missing display, seat, pointer or monitor ends in an empty
 * result.
 */
#include "notifications_panel/gtk/desktop_facts.h"

#include <gtk/gtk.h>

#include "shell/gtk/color_scheme.h"

namespace corvane::notifications_panel {
namespace {

// Tries the monitor at the point, then the primary one, then the first in the list. The later
// steps matter because a desktop need not name a primary monitor. Null means that there is no
// monitor.
GdkMonitor* pointer_monitor(GdkDisplay* display, std::optional<Point> at) {
  GdkMonitor* monitor = nullptr;
  if (at) monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(at->x), static_cast<int>(at->y));
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

}  // namespace

std::optional<Point> pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return Point{static_cast<double>(x), static_cast<double>(y)};
}

std::optional<Rect> pointer_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = pointer_monitor(display, pointer_position());
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Rect{static_cast<double>(area.x), static_cast<double>(area.y), static_cast<double>(area.width),
              static_cast<double>(area.height)};
}

bool desktop_prefers_dark() { return shell::gtk::read_prefers_dark(); }

bool desktop_reduces_motion() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  // A gboolean, since g_object_get writes an int-sized value through the pointer; a C++ bool would
  // be too small.
  gboolean animations = TRUE;
  g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
  return !animations;
}

}  // namespace corvane::notifications_panel
