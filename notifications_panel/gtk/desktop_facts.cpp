#include "notifications_panel/gtk/desktop_facts.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string_view>

namespace corvane::notifications_panel {
namespace {

constexpr int kPortalTimeoutMs = 200;

GdkMonitor* pointer_monitor(GdkDisplay* display, std::optional<Point> at) {
  GdkMonitor* monitor = nullptr;
  if (at) monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(at->x), static_cast<int>(at->y));
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

// The portal's colour scheme: 0 no preference, 1 prefer dark, 2 prefer light; none when no portal answers.
std::optional<guint32> portal_color_scheme() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  // Read answers the value wrapped once more in a variant.
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<guint32> scheme;
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
  if (value != nullptr) g_variant_unref(value);
  return scheme;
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

bool theme_name_is_dark(const char* theme_name) {
  return theme_name != nullptr && std::string_view(theme_name).ends_with("-dark");
}

bool desktop_prefers_dark() {
  // A portal that states a preference decides; "no preference" (0) leaves it to the theme.
  if (auto scheme = portal_color_scheme(); scheme && *scheme != 0) return *scheme == 1;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  const bool dark = theme_name_is_dark(theme);
  g_free(theme);
  return dark;
}

bool desktop_reduces_motion() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean animations = TRUE;
  g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
  return !animations;
}

}  // namespace corvane::notifications_panel
