// The private half of GtkShell, shared by the files of this folder that make it up, one concern each:
// gtk_shell.cpp (building, running and the shell object), page_commands.cpp (commands from the page),
// app_scheme.cpp (the app:// page scheme and navigation), asset_scheme.cpp (the asset:// media scheme),
// window_signals.cpp, windows.cpp (making windows and their handles), desktop_calls.cpp (monitors, pointer,
// menus, tray), dialogs.cpp, and opener.cpp (the opener, deep links and the shell's lifetime). Holds the state
// of the shell and of each window, and the signal handlers one file defines and another connects.
//
// Threads: everything here belongs to the main thread unless a member says otherwise.
#pragma once

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/gtk/color_scheme.h"
#include "shell/gtk/gtk_menus.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/kv_store.h"
#include "shell/runtime.h"
#include "shell/state.h"
#include "util/json.h"

namespace corvane::shell::gtk {

// Runs a std::function posted to the main loop.
inline gboolean run_posted(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (...) {
    detail::log_task_exception("main-thread task", std::current_exception());
  }
  return G_SOURCE_REMOVE;
}
inline void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// One window: its widgets and what its signals remember. Held by the shell's map and by every Window handle;
// main thread only, except `destroyed`, which a handle reads on any thread.
struct WindowState : std::enable_shared_from_this<WindowState> {
  GtkShell::Impl* impl = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accels = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> destroyed{false};
  LogicalSize last_size{};
  LogicalPosition last_position{};
  int last_scale = 1;
  // Events sent before the window's first page finished loading wait here (in order, a bounded number), since a
  // script evaluated then reaches no page: the launch sends some before the web view is ready.
  bool page_loaded = false;
  std::vector<std::string> early_scripts;
};

inline constexpr std::size_t EARLY_SCRIPT_LIMIT = 256;

// The shell's state behind GtkShell.
struct GtkShell::Impl {
  GtkShell* shell = nullptr;
  ShellHooks hooks;
  GtkShellOptions options;
  std::shared_ptr<StateRegistry> state;
  std::unique_ptr<FileKvStores> stores;
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  WebKitWebContext* context = nullptr;
  std::string token;
  std::string bridge_source;
  RunEventHandler on_run_event;
  std::atomic<bool> exiting{false};
  int exit_code = 0;
  bool restart_requested = false;
  // The X display the pointer is read from on other threads (empty: not an X11 display), and its scale.
  std::string x11_display_name;
  std::atomic<int> x11_scale{1};
  std::unique_ptr<ColorSchemeWatch> color_scheme;

  // Main thread only.
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;
  Menu app_menu;
  AppIndicator* tray = nullptr;
  std::string tray_id;
  std::filesystem::path tray_icon;
  GtkWidget* tray_menu = nullptr;
  std::string tray_middle_click_item;

  // Last, so that it goes first: the tasks it still holds are dropped while every member they may touch is there.
  std::unique_ptr<Runtime> runtime;

  // An icon of the tray: a given file, else the application's icon by name.
  std::string tray_icon_name(const std::filesystem::path& icon) const {
    return icon.empty() ? options.application_id : icon.string();
  }

  // Builds the menu, hands it to the indicator and lets the previous one go. Main thread.
  void install_tray_menu(const Menu& menu) {
    GtkWidget* old = tray_menu;
    tray_menu = build_menu_shell(menu, gtk_menu_new(), nullptr, [this](std::string_view id) { tray_menu_event(id); });
    g_object_ref_sink(tray_menu);
    gtk_widget_show_all(tray_menu);
    // The indicator checks its click target against a new menu by walking up from it: a target left in the old
    // menu walks up to a menu attached to nothing, and GTK logs an assertion at every rebuild.
    app_indicator_set_secondary_activate_target(tray, nullptr);
    app_indicator_set_menu(tray, GTK_MENU(tray_menu));
    // The indicator protocol's one click on the icon itself: a middle click, aimed at a menu item.
    GtkWidget* target =
        tray_middle_click_item.empty() ? nullptr : find_menu_item(tray_menu, tray_middle_click_item);
    app_indicator_set_secondary_activate_target(tray, target);
    if (old) {
      gtk_widget_destroy(old);
      g_object_unref(old);
    }
  }

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Always runs later, in the loop, even when called on the main thread.
  void post(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::function<void()>(std::move(task)), delete_posted);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }

  // Runs `task` on the main thread now (when called there) or later.
  void on_main_or_post(std::function<void()> task) {
    if (on_main()) {
      run_posted(&task);
    } else {
      post(std::move(task));
    }
  }

  // Runs `query` on the main thread and waits for its answer.
  template <class F>
  auto ask_main(F query) -> decltype(query()) {
    if (on_main()) return query();
    std::promise<decltype(query())> answer;
    auto future = answer.get_future();
    post([&] { answer.set_value(query()); });
    return future.get();
  }

  // Runs `query` on the main thread and waits for its answer at most `limit`: none when it did not come.
  template <class F>
  auto ask_main_within(F query, std::chrono::milliseconds limit) -> std::optional<decltype(query())> {
    using T = decltype(query());
    if (on_main()) return query();
    auto answer = std::make_shared<std::promise<T>>();
    auto future = answer->get_future();
    post([answer, query = std::move(query)]() mutable { answer->set_value(query()); });
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  void send_run_event(RunEvent& event) {
    for (const auto& plugin : hooks.plugins) {
      if (!plugin) continue;
      try {
        plugin->on_run_event(*shell, event);
      } catch (...) {
        detail::log_task_exception("run-event handler", std::current_exception());
      }
    }
    if (!on_run_event) return;
    try {
      on_run_event(*shell, event);
    } catch (...) {
      detail::log_task_exception("run-event handler", std::current_exception());
    }
  }

  void window_event(WindowEvent& event) {
    if (!hooks.on_window_event) return;
    try {
      hooks.on_window_event(*shell, event);
    } catch (...) {
      detail::log_task_exception("window-event handler", std::current_exception());
    }
  }

  void menu_event(std::string_view id) {
    if (!hooks.on_menu_event) {
      if (id == QUIT_MENU_ITEM_ID) request_exit(0);
      return;
    }
    try {
      hooks.on_menu_event(*shell, id);
    } catch (...) {
      detail::log_task_exception("menu-event handler", std::current_exception());
    }
  }

  void tray_menu_event(std::string_view id) {
    if (!hooks.on_tray_menu_event) return;
    try {
      hooks.on_tray_menu_event(*shell, id);
    } catch (...) {
      detail::log_task_exception("tray menu handler", std::current_exception());
    }
  }

  // Sends the ExitRequested run event; unless a handler prevents it, exits with the code (0 when none).
  void request_exit(std::optional<int> code);

  void do_exit(int code) {
    if (exiting.exchange(true)) return;
    exit_code = code;
    RunEvent exit_event;
    exit_event.kind = RunEventKind::Exit;
    exit_event.exit_code = code;
    send_run_event(exit_event);
    if (loop) g_main_loop_quit(loop);
  }

  GtkWindow* dialog_parent() {
    auto it = windows.find("main");
    if (it != windows.end() && !it->second->destroyed) return GTK_WINDOW(it->second->window);
    for (auto& [label, w] : windows)
      if (!w->destroyed && gtk_widget_get_visible(w->window)) return GTK_WINDOW(w->window);
    return nullptr;
  }

  Status emit_script(WindowState& w, std::string_view event, const OrderedJson& payload) {
    std::string script = fmt::format("window.__corvane_emit && window.__corvane_emit({}, {});",
                                     util::to_compact(OrderedJson(std::string(event))), util::to_compact(payload));
    if (!w.page_loaded) {
      if (w.early_scripts.size() < EARLY_SCRIPT_LIMIT) w.early_scripts.push_back(std::move(script));
      return util::ok();
    }
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return util::ok();
  }

  Result<std::shared_ptr<WindowState>> make_window(const WindowConfig& config);
  // The desktop's stated colour scheme, applied to GTK's process-wide setting, which every window's theme variant
  // and every web view's prefers-color-scheme follow; without a stated one, GTK's own theme decides. Main thread.
  void apply_color_scheme();
  void rebuild_menubar(WindowState& w);
  void handle_message(WindowState& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void forget_window(WindowState& w);
};

// ---- Signal handlers, each defined in the file of its concern ----

// page_commands.cpp: a message of the page's bridge.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data);

// app_scheme.cpp: the app:// scheme (data: the Impl) and the navigation signals of a window's view (data: its
// WindowState).
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data);
GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer);
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);

// asset_scheme.cpp: the asset:// scheme (data: the Impl).
void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data);

// window_signals.cpp: the signals of a window's GtkWindow (data: its WindowState).
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
void on_destroy(GtkWidget*, gpointer data);
gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data);
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data);
void on_scale_factor(GObject* object, GParamSpec*, gpointer data);

}  // namespace corvane::shell::gtk
