// Windows: making one (its GtkWindow, web view, bridge script and menu bar), the question its page asks before it
// unloads, forgetting it when it is destroyed, and the Window handles the application holds, whose changes and
// queries run on the main thread.
#include "shell/gtk/gtk_shell_impl.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "shell/floating_window.h"
#include "shell/gtk/page_source.h"
#include "shell/gtk/window_size.h"
#include "shell/window_attention.h"
// Last: the X11 headers define macros (Status, None, Bool) that would clash with this program's names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool

namespace corvane::shell::gtk {

namespace {

// The script message channel the page's bridge posts to.
constexpr const char* kChannel = "corvane";

// Keeps a window at exactly this size (the window manager's size hints).
void hold_size(GtkWindow* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// The work area of the primary monitor (else the first), none when the display names no monitor.
WindowSize primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

std::string bridge_user_script(const std::string& token, const OrderedJson& page_values, const std::string& bridge) {
  return fmt::format(
      "(function () {{\nconst CORVANE_BRIDGE_TOKEN = {};\nconst CORVANE_PAGE_VALUES = {};\n{}\n}})();\n",
      util::to_compact(OrderedJson(token)), util::to_compact(page_values.is_object() ? page_values : OrderedJson::object()),
      bridge);
}

// The pages' own background ("--bg" of the interface's colours, light and dark): the view shows it until the page
// draws, so a window that opens under the dark style never flashes white first.
GdkRGBA page_background(bool dark) {
  return dark ? GdkRGBA{0x24 / 255.0, 0x24 / 255.0, 0x24 / 255.0, 1} : GdkRGBA{0xfa / 255.0, 0xfa / 255.0, 0xfa / 255.0, 1};
}

void paint_page_background(WindowState& w, bool dark) {
  if (w.config.transparent) return;  // the pill draws on the desktop itself
  GdkRGBA background = page_background(dark);
  webkit_web_view_set_background_color(w.view, &background);
}

// What the before-unload question says below its title: the page's own words for what is unsaved, when it gave
// any. The question says what the page's own "Leave without saving?" says, word for word, buttons included.
std::string before_unload_text(const char* page_words) {
  std::string words = page_words ? page_words : "";
  if (words.empty()) return "Not saved yet: the changes on this page. These changes are lost if you go on.";
  return words + " These changes are lost if you go on.";
}

// WebKit's own before-unload question has "Leave Page" as its default, so Enter leaves and the person's work is
// gone. The window asks instead: "Keep editing" first, focused, the default and drawn as the default, as the
// page's own questions hold their safe choice, and Escape or closing the question keeps editing too. Only "Discard
// and leave" lets the page go. The other script dialogs (alert, confirm, prompt) keep WebKit's; the interface uses
// none of them.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  auto* w = static_cast<WindowState*>(data);
  webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  GtkWidget* question =
      gtk_message_dialog_new(GTK_WINDOW(w->window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", "Leave without saving?");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question), "%s",
                                           before_unload_text(webkit_script_dialog_get_message(dialog)).c_str());
  gtk_window_set_title(GTK_WINDOW(question), "Leave without saving?");
  GtkWidget* stay = gtk_dialog_add_button(GTK_DIALOG(question), "Keep editing", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(question), "Discard and leave", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
  // Enter presses the default: the theme draws it as such from the start, not only once a key is pressed.
  gtk_style_context_add_class(gtk_widget_get_style_context(stay), GTK_STYLE_CLASS_SUGGESTED_ACTION);
  gtk_widget_grab_focus(stay);
  // Answered later: WebKit holds the unload until the question is closed, which its destroy does on every road
  // (an answer, Escape, the window going away).
  webkit_script_dialog_ref(dialog);
  g_signal_connect(question, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer held) {
                     auto* asked = static_cast<WebKitScriptDialog*>(held);
                     webkit_script_dialog_confirm_set_confirmed(asked, response == GTK_RESPONSE_ACCEPT);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   dialog);
  g_signal_connect(question, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer held) {
                     auto* asked = static_cast<WebKitScriptDialog*>(held);
                     webkit_script_dialog_close(asked);
                     webkit_script_dialog_unref(asked);
                   }),
                   dialog);
  gtk_window_present(GTK_WINDOW(question));
  return TRUE;
}

}  // namespace

void GtkShell::Impl::apply_color_scheme() {
  if (!color_scheme) return;  // the watch's first reading, inside its constructor: applied once it is kept
  const auto stated = color_scheme->stated();
  for (auto& [label, w] : windows)
    if (!w->destroyed) paint_page_background(*w, color_scheme->dark());
  if (!stated) return;
  // GTK gives every window the theme's variant (and its X11 theme variant) from this setting, as it changes.
  if (GtkSettings* settings = gtk_settings_get_default(); settings != nullptr) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", *stated ? TRUE : FALSE, nullptr);
  }
}

Result<std::shared_ptr<WindowState>> GtkShell::Impl::make_window(const WindowConfig& config) {
  if (config.label.empty()) return util::fail("a window needs a label");
  if (auto it = windows.find(config.label); it != windows.end() && !it->second->destroyed) {
    return util::fail(fmt::format("a window with label `{}` already exists", config.label));
  }
  auto w = std::make_shared<WindowState>();
  w->impl = this;
  w->config = config;

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, config.title.c_str());
  WindowSize size{static_cast<int>(config.width), static_cast<int>(config.height)};
  if (config.resizable) {
    size = fit_window(size, primary_work_area(),
                      {static_cast<int>(config.min_width.value_or(0)), static_cast<int>(config.min_height.value_or(0))});
  }
  gtk_window_set_default_size(window, size.width, size.height);
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.x && config.y) gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
  // A window the user cannot resize is held at its size by the hints the window manager reads (min = max), not by
  // GTK's own non-resizable mode, which sizes the window to its page's request and ignores later resizes.
  if (!config.resizable) hold_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focus || config.decorations);
  gtk_window_set_focus_on_map(window, config.focus);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, visual);
    gtk_widget_set_app_paintable(w->window, TRUE);
  }
  w->accels = gtk_accel_group_new();
  gtk_window_add_accel_group(window, w->accels);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::corvane", G_CALLBACK(on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
  std::string source = bridge_user_script(token, hooks.page_values, bridge_source);
  const gchar* allow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // Construct-only: a view driven by a WebDriver session must be built as such. Only our own pages load here, and
  // they start a recording's audio when the person presses play: WebKit's default lets sound start only close to
  // the press, which a player that first asks the backend for its audio can outlast, and the play is refused.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                         "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("CORVANE_DEVTOOLS") != nullptr);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  paint_page_background(*w, color_scheme && color_scheme->dark());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create_web_view), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w.get());

  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  if (config.decorations) rebuild_menubar(*w);

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_change), w.get());
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_change), w.get());
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
  g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(on_scale_factor), w.get());
  w->last_scale = gtk_widget_get_scale_factor(w->window);

  webkit_web_view_load_uri(w->view, app_page_url(config.url).c_str());
  gtk_widget_show_all(w->box);
  if (config.visible) {
    if (config.focus) {
      gtk_window_present(window);
    } else {
      gtk_widget_show(w->window);
    }
  }
  windows.insert_or_assign(config.label, w);
  return w;
}

void GtkShell::Impl::rebuild_menubar(WindowState& w) {
  if (w.menubar) {
    gtk_widget_destroy(w.menubar);
    w.menubar = nullptr;
  }
  // Accelerators of the previous menu go with its items; a new group keeps none behind.
  gtk_window_remove_accel_group(GTK_WINDOW(w.window), w.accels);
  g_object_unref(w.accels);
  w.accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accels);
  w.menubar = build_menu_shell(app_menu, gtk_menu_bar_new(), w.accels,
                               [this](std::string_view id) { menu_event(id); });
  gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(w.menubar);
}

void GtkShell::Impl::forget_window(WindowState& w) {
  if (w.destroyed.exchange(true)) return;
  std::string label = w.config.label;
  g_object_unref(w.accels);
  w.accels = nullptr;
  // The map may hold the last reference: keep the state alive until this handler is done.
  std::shared_ptr<WindowState> keep;
  if (auto it = windows.find(label); it != windows.end() && it->second.get() == &w) {
    keep = it->second;
    windows.erase(it);
  }
  WindowEvent destroyed;
  destroyed.label = label;
  destroyed.kind = WindowEventKind::Destroyed;
  window_event(destroyed);
  if (windows.empty() && !exiting) request_exit(std::nullopt);
}

namespace {

class GtkWindowHandle final : public Window, public AttentionRequest, public FloatingWindow {
 public:
  explicit GtkWindowHandle(std::shared_ptr<WindowState> state) : w_(std::move(state)) {}

  std::string label() const override { return w_->config.label; }
  Status show() override {
    return change([](WindowState& w) { gtk_widget_show(w.window); });
  }
  Status hide() override {
    return change([](WindowState& w) { gtk_widget_hide(w.window); });
  }
  Status set_focus() override {
    return change([](WindowState& w) { gtk_window_present(GTK_WINDOW(w.window)); });
  }
  Status unminimize() override {
    return change([](WindowState& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  // The window manager clears the hint once the user turns to the window.
  Status request_attention() override {
    return change([](WindowState& w) { gtk_window_set_urgency_hint(GTK_WINDOW(w.window), TRUE); });
  }
  // The hints again (a window manager may have dropped them while the window was hidden), then a show that does
  // not activate. Only X11 lets a client keep its window above the others and out of the focus.
  Status show_floating() override {
    auto shown = query([](WindowState& w) -> Status {
      if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(w.window))) return util::fail("no X11 surface on this display");
      GtkWindow* window = GTK_WINDOW(w.window);
      gtk_window_set_keep_above(window, TRUE);
      gtk_window_stick(window);
      gtk_window_set_skip_taskbar_hint(window, TRUE);
      gtk_window_set_skip_pager_hint(window, TRUE);
      gtk_window_set_accept_focus(window, FALSE);
      gtk_window_set_focus_on_map(window, FALSE);
      gtk_widget_show(w.window);
      return util::ok();
    });
    if (!shown) return util::fail(shown.error());
    return *shown;
  }
  // The window's own theme variant (the X11 property the theme's dark look is read from); its web view's
  // prefers-color-scheme follows the dark variant of the GTK theme.
  Status set_dark(bool dark) override {
    return change([dark](WindowState& w) {
      GtkSettings* settings = gtk_widget_get_settings(w.window);
      if (settings != nullptr) g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) gdk_x11_window_set_theme_variant(gdk, const_cast<char*>(dark ? "dark" : "light"));
    });
  }
  Status close() override {
    return change([](WindowState& w) {
      if (on_delete_event(w.window, nullptr, &w) == FALSE) gtk_widget_destroy(w.window);
    });
  }
  Status destroy() override {
    return change([](WindowState& w) { gtk_widget_destroy(w.window); });
  }
  Result<bool> is_visible() const override {
    return query([](WindowState& w) -> bool { return gtk_widget_get_visible(w.window); });
  }
  Result<bool> is_minimized() const override {
    return query([](WindowState& w) -> bool {
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
  }
  Result<bool> is_focused() const override {
    return query([](WindowState& w) -> bool { return gtk_window_is_active(GTK_WINDOW(w.window)); });
  }
  Result<double> scale_factor() const override {
    return query([](WindowState& w) -> double { return gtk_widget_get_scale_factor(w.window); });
  }
  Result<LogicalSize> inner_size() const override {
    return query([](WindowState& w) {
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
      return LogicalSize{static_cast<double>(width), static_cast<double>(height)};
    });
  }
  Status set_size(LogicalSize size) override {
    return change([size](WindowState& w) {
      const int width = static_cast<int>(size.width);
      const int height = static_cast<int>(size.height);
      if (!w.config.resizable) hold_size(GTK_WINDOW(w.window), width, height);
      gtk_window_resize(GTK_WINDOW(w.window), width, height);
    });
  }
  Status set_min_size(std::optional<LogicalSize> size) override {
    return change([size](WindowState& w) {
      GdkGeometry hints{};
      if (size) {
        hints.min_width = static_cast<int>(size->width);
        hints.min_height = static_cast<int>(size->height);
      }
      gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints,
                                    size ? GDK_HINT_MIN_SIZE : static_cast<GdkWindowHints>(0));
    });
  }
  Result<LogicalPosition> outer_position() const override {
    return query([](WindowState& w) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
      return LogicalPosition{static_cast<double>(x), static_cast<double>(y)};
    });
  }
  Status set_position(LogicalPosition p) override {
    return change([p](WindowState& w) {
      gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(p.x), static_cast<int>(p.y));
    });
  }
  Status set_title(std::string_view title) override {
    return change([t = std::string(title)](WindowState& w) { gtk_window_set_title(GTK_WINDOW(w.window), t.c_str()); });
  }
  Status set_always_on_top(bool on) override {
    return change([on](WindowState& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
  }
  Status set_ignore_cursor_events(bool ignore) override {
    return change([ignore](WindowState& w) {
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      if (!gdk) return;
      if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
        cairo_region_destroy(empty);
      } else {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
      }
    });
  }
  Status start_dragging() override {
    return change([](WindowState& w) {
      GdkDisplay* display = gtk_widget_get_display(w.window);
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
    });
  }
  Status eval_script(std::string_view script) override {
    return change([s = std::string(script)](WindowState& w) {
      webkit_web_view_evaluate_javascript(w.view, s.c_str(), static_cast<gssize>(s.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

 private:
  Status gone() const { return util::fail("window " + w_->config.label + " was destroyed"); }

  // Changes run on the main thread; from another thread they are posted and reported as done.
  template <class F>
  Status change(F f) {
    if (w_->destroyed) return gone();
    auto w = w_;
    w->impl->on_main_or_post([w, f = std::move(f)]() mutable {
      if (!w->destroyed) f(*w);
    });
    return util::ok();
  }

  template <class F>
  auto query(F f) const -> Result<decltype(f(std::declval<WindowState&>()))> {
    using T = decltype(f(std::declval<WindowState&>()));
    auto w = w_;
    return w->impl->ask_main([w, &f]() -> Result<T> {
      if (w->destroyed) return util::fail("window " + w->config.label + " was destroyed");
      return f(*w);
    });
  }

  std::shared_ptr<WindowState> w_;
};

}  // namespace

Result<std::shared_ptr<Window>> GtkShell::create_window(const WindowConfig& config) {
  return impl_->ask_main([&]() -> Result<std::shared_ptr<Window>> {
    auto made = impl_->make_window(config);
    if (!made) return util::fail(made.error());
    return std::shared_ptr<Window>(std::make_shared<GtkWindowHandle>(*made));
  });
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) {
  return impl_->ask_main([&]() -> std::shared_ptr<Window> {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end() || it->second->destroyed) return nullptr;
    return std::make_shared<GtkWindowHandle>(it->second);
  });
}

std::vector<std::string> GtkShell::window_labels() {
  return impl_->ask_main([&] {
    std::vector<std::string> out;
    for (auto& [label, w] : impl_->windows)
      if (!w->destroyed) out.push_back(label);
    return out;
  });
}

}  // namespace corvane::shell::gtk
