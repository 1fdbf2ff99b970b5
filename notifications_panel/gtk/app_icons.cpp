/*
 * Finds icons for the toasts and hands them out as pixbufs that the caller owns. The application's
 * own icon goes through a chain of fallbacks, each tried only while the result is still null. An
 * icon for another application starts from the installed desktop entries, whose names go through
 * the shared matching rule before the icon theme loads the winner's icon.
 */
#include "notifications_panel/gtk/app_icons.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <vector>

#include "notifications_panel/toast_layout.h"

namespace corvane::notifications_panel {
namespace {

GdkPixbuf* theme_icon(const char* name, int size) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return nullptr;
  return gtk_icon_theme_load_icon(theme, name, size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
}

GdkPixbuf* scaled(GdkPixbuf* pixbuf, int size) {
  if (pixbuf == nullptr) return nullptr;
  if (gdk_pixbuf_get_width(pixbuf) == size && gdk_pixbuf_get_height(pixbuf) == size)
    return GDK_PIXBUF(g_object_ref(pixbuf));
  // Scales to a square, so an icon that is not square is stretched.
  return gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR);
}

}  // namespace

GdkPixbuf* own_app_icon(int size) {
  GList* icons = gtk_window_get_default_icon_list();
  GdkPixbuf* icon = nullptr;
  // Uses the first icon of the list, whatever its size. GTK keeps its own references to the icons,
  // so only the list is freed below.
  if (icons != nullptr) icon = scaled(GDK_PIXBUF(icons->data), size);
  g_list_free(icons);
  if (icon == nullptr) icon = theme_icon("com.corvane.zyle", size);
  if (icon == nullptr) icon = theme_icon("application-x-executable", size);
  return icon;
}

GdkPixbuf* app_icon_for_name(const std::string& name, int size) {
  GList* apps = g_app_info_get_all();
  std::vector<GAppInfo*> infos;
  std::vector<std::string> names;
  for (GList* l = apps; l != nullptr; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    const char* app_name = g_app_info_get_name(info);
    if (app_name == nullptr) continue;
    // Both vectors grow together and entries without a name are left out of both, so an index into
    // names is also valid for infos.
    infos.push_back(info);
    names.emplace_back(app_name);
  }
  GdkPixbuf* icon = nullptr;
  if (auto match = match_app_by_name(names, name)) {
    GIcon* gicon = g_app_info_get_icon(infos[*match]);
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (gicon != nullptr && theme != nullptr) {
      GtkIconInfo* found = gtk_icon_theme_lookup_by_gicon(theme, gicon, size, GTK_ICON_LOOKUP_FORCE_SIZE);
      if (found != nullptr) {
        icon = gtk_icon_info_load_icon(found, nullptr);
        g_object_unref(found);
      }
    }
  }
  // infos borrows its pointers from this list, so it is freed only after the icon is loaded.
  g_list_free_full(apps, g_object_unref);
  return icon;
}

}  // namespace corvane::notifications_panel
