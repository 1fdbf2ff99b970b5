/*
 * Works out whether the desktop prefers a dark look and keeps that answer current. A reading asks
 * the settings portal over the session bus and falls back to the GTK theme name when the portal
 * states nothing. The watch listens to both sources, and either signal leads to the same full
 * reading, which stores its results in atomics and then calls the owner. The signal callbacks hold
 * a bare pointer to the watch, so its destructor has to disconnect them.
 */
#include "shell/gtk/color_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <optional>
#include <string_view>

#include "shell/gtk/desktop_portal.h"

namespace corvane::shell::gtk {
namespace {

// The portal call blocks its caller, so this bounds how long a silent portal can hold up the main
// thread at each reading.
constexpr int kPortalTimeoutMs = 200;
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";

// Returns a reference the caller must drop, or null when there is no session bus; the error itself
// is discarded.
GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

// The portal's colour scheme: 0 no preference, 1 prefer dark, 2 prefer light; none when no portal answers.
std::optional<guint32> portal_color_scheme() {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return std::nullopt;
  GError* error = nullptr;
  // Without auto-start, a portal that is not running is not launched for this question; the call
  // fails and counts as no answer.
  GVariant* reply = g_dbus_connection_call_sync(bus, kDesktopPortalName, kDesktopPortalPath, kSettings, "Read",
                                                g_variant_new("(ss)", kNamespace, "color-scheme"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                kPortalTimeoutMs, nullptr, &error);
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
    // The inner value has its own reference, so the outer one can be dropped. For a reply
    // (<<uint32 1>>), the unpacking above leaves <uint32 1> and one turn of this loop leaves
    // uint32 1.
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<guint32> scheme;
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
  if (value != nullptr) g_variant_unref(value);
  return scheme;
}

void on_portal_setting(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer data) {
  static_cast<ColorSchemeWatch*>(data)->refresh();
}

void on_theme_name(GObject*, GParamSpec*, gpointer data) { static_cast<ColorSchemeWatch*>(data)->refresh(); }

}  // namespace

bool theme_name_is_dark(const char* theme_name) {
  return theme_name != nullptr && std::string_view(theme_name).ends_with("-dark");
}

std::optional<bool> read_portal_prefers_dark() {
  auto scheme = portal_color_scheme();
  // Values other than 1 and 2 count as no preference, so 0 and an unknown 3 both leave the choice
  // to the theme.
  if (!scheme || (*scheme != 1 && *scheme != 2)) return std::nullopt;
  return *scheme == 1;
}

namespace {
bool theme_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  const bool dark = theme_name_is_dark(theme);
  g_free(theme);
  return dark;
}
}  // namespace

bool read_prefers_dark() {
  // A portal that states a preference decides; "no preference" (0) leaves it to the theme.
  if (auto stated = read_portal_prefers_dark()) return *stated;
  return theme_prefers_dark();
}

// An id of 0 means not connected. The bus and settings references are held so that both objects
// are still there for the destructor to disconnect from.
struct ColorSchemeWatch::Subscriptions {
  GDBusConnection* bus = nullptr;
  guint portal = 0;
  GtkSettings* settings = nullptr;
  gulong theme = 0;
};

ColorSchemeWatch::ColorSchemeWatch(std::function<void()> changed)
    : changed_(std::move(changed)), subscriptions_(std::make_unique<Subscriptions>()) {
  Subscriptions& s = *subscriptions_;
  s.bus = session_bus();
  if (s.bus != nullptr) {
    // The namespace is matched against the signal's first argument, so changes in other namespaces
    // do not wake the watch. Any key within this one does, which costs an extra reading.
    s.portal = g_dbus_connection_signal_subscribe(s.bus, kDesktopPortalName, kSettings, "SettingChanged",
                                                  kDesktopPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  on_portal_setting, this, nullptr);
  }
  s.settings = gtk_settings_get_default();
  if (s.settings != nullptr) {
    g_object_ref(s.settings);
    s.theme = g_signal_connect(s.settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_name), this);
  }
  // Read after subscribing, so a change that comes in between is not missed.
  refresh();
}

ColorSchemeWatch::~ColorSchemeWatch() {
  Subscriptions& s = *subscriptions_;
  if (s.bus != nullptr) {
    if (s.portal != 0) g_dbus_connection_signal_unsubscribe(s.bus, s.portal);
    g_object_unref(s.bus);
  }
  if (s.settings != nullptr) {
    if (s.theme != 0) g_signal_handler_disconnect(s.settings, s.theme);
    g_object_unref(s.settings);
  }
}

void ColorSchemeWatch::refresh() {
  // The portal is asked once and the answer used for both fields; calling read_prefers_dark() here
  // would mean a second blocking call.
  const auto stated = read_portal_prefers_dark();
  stated_.store(stated ? (*stated ? 1 : 0) : -1);
  dark_.store(stated ? *stated : theme_prefers_dark());
  // Called last, so the owner already finds the new values in dark() and stated().
  if (changed_) changed_();
}

std::optional<bool> ColorSchemeWatch::stated() const {
  const int s = stated_.load();
  if (s < 0) return std::nullopt;
  return s == 1;
}

}  // namespace corvane::shell::gtk
