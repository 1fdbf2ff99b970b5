/*
 * Builds GTK menus from the shell's Menu by walking its items recursively, and finds built items
 * again by id. Normal and check items carry their id twice: in the data of the "activate" handler,
 * which reports clicks, and as object data on the widget, which lookups read. Accelerators are
 * first translated into GTK's notation and tried out, so an unusable one leaves its item without a
 * shortcut but still clickable.
 */
#include "shell/gtk/gtk_menus.h"

#include <memory>
#include <vector>

#include "util/utf8.h"

namespace corvane::shell::gtk {
namespace {

using Clicked = std::function<void(std::string_view)>;

// Owned by one signal connection and deleted by free_item when GTK drops that closure. The
// callback is shared by all items of a menu, so it lives until the last of them is gone.
struct ItemData {
  std::string id;
  std::shared_ptr<Clicked> clicked;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  // An empty std::function would throw when called, so a menu built without a callback ignores its
  // clicks.
  if (*item->clicked) (*item->clicked)(item->id);
}

void free_item(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

constexpr const char* kItemIdKey = "corvane-menu-item-id";

void append_items(const std::vector<MenuItem>& items, GtkWidget* shell, GtkAccelGroup* accels,
                  const std::shared_ptr<Clicked>& clicked) {
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItemKind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItemKind::Check:
        widget = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case MenuItemKind::Submenu: {
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        GtkWidget* submenu = gtk_menu_new();
        if (accels) gtk_menu_set_accel_group(GTK_MENU(submenu), accels);
        // The same group and callback go down to every depth, so nested items answer as the top
        // ones do.
        append_items(item.children, submenu, accels, clicked);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        break;
      }
      case MenuItemKind::Normal:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind == MenuItemKind::Normal || item.kind == MenuItemKind::Check) {
      // Connected after the check state is set, so that building the menu reports no click.
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new ItemData{item.id, clicked}, free_item,
                            GConnectFlags(0));
      // The widget owns this copy and frees it with g_free. Separators and submenu headings get
      // none, which is why menu_item_id and find_menu_item pass over them.
      g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
      if (accels) {
        if (auto text = gtk_accelerator_text(item.accelerator)) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(text->c_str(), &key, &mods);
          if (key != 0) gtk_widget_add_accelerator(widget, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
        }
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
}

}  // namespace

Menu default_app_menu() {
  MenuItem quit;
  quit.id = std::string(QUIT_MENU_ITEM_ID);
  quit.text = "Quit";
  quit.accelerator = "CmdOrCtrl+Q";
  MenuItem file;
  file.id = "file";
  file.text = "File";
  file.kind = MenuItemKind::Submenu;
  file.children.push_back(quit);
  return Menu{{file}};
}

// Text before each "+" is a modifier, in any letter case, and the rest is the key:
// "CmdOrCtrl+Shift+R" collects "<Control><Shift>" and ends with "r". One unknown modifier rejects
// the whole text.
std::optional<std::string> gtk_accelerator_text(std::string_view accelerator) {
  if (accelerator.empty()) return std::nullopt;
  std::string out;
  std::string key;
  std::size_t start = 0;
  // The "<=" allows one more pass when the text ends right after a "+": "Ctrl+" then yields an
  // empty key and is refused below.
  while (start <= accelerator.size()) {
    std::size_t plus = accelerator.find('+', start);
    // A trailing "+" is the plus key itself ("Ctrl++").
    if (plus == start && plus + 1 == accelerator.size()) plus = std::string_view::npos;
    std::string_view part = accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start);
    if (plus == std::string_view::npos) {
      key = std::string(part);
      break;
    }
    std::string mod = util::ascii_lower(part);
    if (mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "ctrl" || mod == "control") {
      out += "<Control>";
    } else if (mod == "shift") {
      out += "<Shift>";
    } else if (mod == "alt" || mod == "option") {
      out += "<Alt>";
    } else if (mod == "super" || mod == "meta" || mod == "cmd" || mod == "command") {
      out += "<Super>";
    } else {
      return std::nullopt;
    }
    start = plus + 1;
  }
  if (key.empty()) return std::nullopt;
  if (key.size() == 1) {
    // GTK knows the plus key by name, so "Ctrl++" becomes "<Control>plus". Longer names such as
    // "F4" keep their case.
    key = key == "+" ? "plus" : util::ascii_lower(key);
  }
  std::string text = out + key;
  // A trial parse: GTK leaves the key at 0 for a name it does not know.
  guint parsed = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(text.c_str(), &parsed, &mods);
  if (parsed == 0) return std::nullopt;
  return text;
}

GtkWidget* build_menu_shell(const Menu& menu, GtkWidget* shell, GtkAccelGroup* accels, Clicked clicked) {
  append_items(menu.items, shell, accels, std::make_shared<Clicked>(std::move(clicked)));
  return shell;
}

std::optional<std::string> menu_item_id(GtkWidget* item) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id == nullptr) return std::nullopt;
  return std::string(id);
}

// Depth first, so with duplicate ids the first in menu order wins.
GtkWidget* find_menu_item(GtkWidget* shell, std::string_view id) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkWidget* found = nullptr;
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) {
    GtkWidget* child = GTK_WIDGET(l->data);
    if (menu_item_id(child) == id) {
      found = child;
    } else if (GTK_IS_MENU_ITEM(child)) {
      if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(child))) found = find_menu_item(submenu, id);
    }
  }
  // Frees the list alone; the widgets still belong to the menu.
  g_list_free(children);
  return found;
}

}  // namespace corvane::shell::gtk
