// What the shell asks of the desktop and tells it: the monitors, the pointer, the colour scheme, the application
// menu and the tray icon.
#include "shell/gtk/gtk_shell_impl.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>
// Last: the X11 headers define macros (Status, None, Bool) that would clash with this program's names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool

namespace corvane::shell::gtk {

namespace {

// The text in no_desktop_answer() spells this limit out as 1 s, so the two have to change
// together.
constexpr std::chrono::milliseconds kDesktopAnswerLimit{1000};

// GDK gives both rectangles in logical pixels, already divided by the scale: a 3840x2160 screen at
// scale 2 has a frame of 1920x1080 and a scale_factor of 2. The work area is the frame without
// panels and docks. A monitor with no model gets an empty name.
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle frame{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &frame);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  auto rect = [](const GdkRectangle& r) {
    return LogicalRect{static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
                       static_cast<double>(r.height)};
  };
  return Monitor{.name = model ? model : "",
                 .frame = rect(frame),
                 .work_area = rect(work),
                 .scale_factor = static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
}

std::string no_desktop_answer() { return "the main thread did not answer within 1 s"; }

// This thread's own connection to the X display: Xlib connections must not be shared between threads without
// locking, and the pointer is read from the runtime's threads while the main thread runs GTK.
class ThreadDisplay {
 public:
  // The object is thread_local in cursor_position(), so this closes the connection when its thread
  // ends.
  ~ThreadDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ::Display* get(const std::string& name) {
    // A failed open is remembered and not tried again on this thread. `name` matters only at the
    // first call; later calls return the same connection.
    if (display_ == nullptr && !tried_) {
      tried_ = true;
      display_ = XOpenDisplay(name.c_str());
    }
    return display_;
  }

 private:
  ::Display* display_ = nullptr;
  bool tried_ = false;
};

}  // namespace

// The closure captures nothing and returns its list by value, so it touches nothing of this call's
// stack even if it were to run after the wait is given up. Keep it that way when adding to it.
Result<std::vector<Monitor>> GtkShell::monitors() {
  auto answer = impl_->ask_main_within(
      [] {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        // Without a display the count is 0 and the caller gets an empty list as a success; failure
        // is kept for a main thread that did not answer.
        const int count = display ? gdk_display_get_n_monitors(display) : 0;
        for (int i = 0; i < count; ++i) {
          if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(monitor));
        }
        return out;
      },
      kDesktopAnswerLimit);
  if (!answer) return util::fail(no_desktop_answer());
  return std::move(*answer);
}

// Has three outcomes: a failure when the main thread did not answer in time, an empty optional
// when there is no display or no primary monitor, and otherwise the monitor.
Result<std::optional<Monitor>> GtkShell::primary_monitor() {
  auto answer = impl_->ask_main_within(
      [] {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        return monitor ? std::optional<Monitor>(monitor_of(monitor)) : std::nullopt;
      },
      kDesktopAnswerLimit);
  if (!answer) return util::fail(no_desktop_answer());
  return std::move(*answer);
}

// Does not go through the main thread, so a busy GTK loop does not delay it. Without an X11
// display name there is no position to give.
std::optional<LogicalPosition> GtkShell::cursor_position() {
  if (impl_->x11_display_name.empty()) return std::nullopt;
  thread_local ThreadDisplay own;
  ::Display* display = own.get(impl_->x11_display_name);
  if (display == nullptr) return std::nullopt;
  ::Window root = 0;
  ::Window child = 0;
  int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
  unsigned int buttons = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &window_x, &window_y,
                     &buttons)) {
    return std::nullopt;  // the pointer is on another screen
  }
  // X reports device pixels, the result is logical: at scale 2, (1501, 300) becomes (750.5, 150).
  // The lower bound of 1 keeps an unset scale of 0 from dividing by zero.
  const double scale = std::max(1, impl_->x11_scale.load());
  return LogicalPosition{root_x / scale, root_y / scale};
}

bool GtkShell::prefers_dark() { return impl_->color_scheme && impl_->color_scheme->dark(); }

// The menu is copied on the main thread, where set_app_menu() writes it, so the two cannot
// overlap.
std::optional<Menu> GtkShell::app_menu() const {
  return impl_->ask_main([&] { return std::optional<Menu>(impl_->app_menu); });
}

// The closure may run after this call has returned, so it holds its own copy of the menu and the
// bare Impl pointer, not references to the arguments. The ok does not mean that the menu bars have
// been rebuilt yet.
Status GtkShell::set_app_menu(const Menu& menu) {
  impl_->on_main_or_post([impl = impl_.get(), menu] {
    impl->app_menu = menu;
    for (auto& [label, w] : impl->windows)
      if (!w->destroyed && w->config.decorations) impl->rebuild_menubar(*w);
  });
  return util::ok();
}

Status GtkShell::create_tray(const TrayConfig& config) {
  return impl_->ask_main([&]() -> Status {
    Impl& s = *impl_;
    // There is room for one icon only: a second is refused whatever its id, and the message names
    // the id of the one in place.
    if (s.tray) return util::fail(fmt::format("a tray icon with id `{}` already exists", s.tray_id));
    std::string indicator_id = s.options.application_id + "-" + config.id;
    AppIndicator* tray = app_indicator_new(indicator_id.c_str(), s.tray_icon_name(config.icon).c_str(),
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray) return util::fail("the tray indicator could not be created");
    s.tray = tray;
    s.tray_id = config.id;
    s.tray_icon = config.icon;
    s.tray_middle_click_item = config.middle_click_item;
    // Applies only when the caller gave no icon and the shell's own icon file stands in. The
    // indicator looks icons up by name in a folder, hence the parent path.
    if (!s.options.icon_file.empty() && config.icon.empty()) {
      app_indicator_set_icon_theme_path(tray, s.options.icon_file.parent_path().c_str());
    }
    if (!config.tooltip.empty()) app_indicator_set_title(tray, config.tooltip.c_str());
    s.install_tray_menu(config.menu);
    // A new indicator is passive and not shown; activating it last means that it appears with its
    // title and menu in place.
    app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
    return util::ok();
  });
}

Status GtkShell::set_tray_menu(const Menu& menu) {
  return impl_->ask_main([&]() -> Status {
    if (!impl_->tray) return util::fail("no tray icon");
    impl_->install_tray_menu(menu);
    return util::ok();
  });
}

std::optional<std::string> GtkShell::tray_middle_click_item() {
  return impl_->ask_main([&]() -> std::optional<std::string> {
    // Asks the indicator for its target rather than returning the stored `tray_middle_click_item`,
    // so the answer is what a middle click would really activate.
    GtkWidget* target = impl_->tray ? app_indicator_get_secondary_activate_target(impl_->tray) : nullptr;
    if (target == nullptr) return std::nullopt;
    return menu_item_id(target);
  });
}

// Activates the item as a click would, running its handlers on the main thread. True means that
// the item was found, not that its action succeeded.
bool GtkShell::activate_tray_item(std::string_view id) {
  return impl_->ask_main([&] {
    GtkWidget* item = impl_->tray_menu ? find_menu_item(impl_->tray_menu, id) : nullptr;
    if (item == nullptr) return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return true;
  });
}

Status GtkShell::set_tray_tooltip(std::string_view tooltip) {
  return impl_->ask_main([&]() -> Status {
    if (!impl_->tray) return util::fail("no tray icon");
    // A string_view need not end in a null byte, so it is copied for the C call; the copy lives
    // until the call returns.
    app_indicator_set_title(impl_->tray, std::string(tooltip).c_str());
    return util::ok();
  });
}

Status GtkShell::set_tray_icon(const std::filesystem::path& icon) {
  return impl_->ask_main([&]() -> Status {
    if (!impl_->tray) return util::fail("no tray icon");
    impl_->tray_icon = icon;
    app_indicator_set_icon_full(impl_->tray, impl_->tray_icon_name(icon).c_str(), "Corvane Zyle");
    return util::ok();
  });
}

}  // namespace corvane::shell::gtk
