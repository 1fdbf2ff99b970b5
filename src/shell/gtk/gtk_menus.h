// Menus of the GTK shell: the seam's Menu turned into GTK menu widgets (the window's menu bar, the tray's menu),
// with accelerators such as "CmdOrCtrl+Q" bound to their items and item clicks reported by item id.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace corvane::shell::gtk {

// The Quit item of the application menu.
inline constexpr std::string_view QUIT_MENU_ITEM_ID = "app_menu_quit";

// The application menu until the application sets its own: "File" with "Quit" (Ctrl+Q, id "app_menu_quit").
Menu default_app_menu();

// An accelerator text ("CmdOrCtrl+Shift+R", "Ctrl+Q", "Alt+F4") in GTK's form ("<Control><Shift>r"); none for
// an empty text or one GTK cannot parse.
std::optional<std::string> gtk_accelerator_text(std::string_view accelerator);

// Fills `shell` (a GtkMenuBar or GtkMenu) with the items of `menu`; a click on a normal or check item calls
// `clicked` with its id. Accelerators are added to `accels` when it is given. Returns `shell`.
GtkWidget* build_menu_shell(const Menu& menu, GtkWidget* shell, GtkAccelGroup* accels,
                            std::function<void(std::string_view)> clicked);

// The id of an item built by build_menu_shell, or none for any other widget.
std::optional<std::string> menu_item_id(GtkWidget* item);

// The normal or check item with this id in `shell` or its submenus, or null.
GtkWidget* find_menu_item(GtkWidget* shell, std::string_view id);

}  // namespace corvane::shell::gtk
