// The signals of a window's GtkWindow, turned into the shell's window events: close requested, destroyed, focus,
// resized, moved and a change of scale.
#include "shell/gtk/gtk_shell_impl.h"

namespace corvane::shell::gtk {

// Handlers reach their window through the data pointer, a WindowState that make_window passes when
// it connects them. Most fill a WindowEvent with the window's label and hand it to window_event;
// destruction goes to forget_window instead. The size, position and scale handlers compare with
// the last values kept in that state, so a repeated signal raises no event.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  WindowEvent close;
  close.label = w->config.label;
  close.kind = WindowEventKind::CloseRequested;
  w->impl->window_event(close);
  // TRUE stops GTK from destroying the window. GtkWindowHandle::close calls this handler directly,
  // with a null event, and destroys the window itself on FALSE.
  return close.close_prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // Don't touch w after this call: it can release the last reference to the state.
  w->impl->forget_window(*w);
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  WindowEvent focus;
  focus.label = w->config.label;
  focus.focused = event->in != 0;
  focus.kind = focus.focused ? WindowEventKind::Focused : WindowEventKind::Unfocused;
  w->impl->window_event(focus);
  return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  LogicalSize size{static_cast<double>(width), static_cast<double>(height)};
  LogicalPosition position{static_cast<double>(x), static_cast<double>(y)};
  // Moves and resizes arrive by the same signal: 800x600 going from (10, 20) to (50, 20) sends
  // Moved alone.
  if (size.width != w->last_size.width || size.height != w->last_size.height) {
    w->last_size = size;
    WindowEvent resized;
    resized.label = w->config.label;
    resized.kind = WindowEventKind::Resized;
    resized.size = size;
    w->impl->window_event(resized);
  }
  if (position.x != w->last_position.x || position.y != w->last_position.y) {
    w->last_position = position;
    WindowEvent moved;
    moved.label = w->config.label;
    moved.kind = WindowEventKind::Moved;
    moved.position = position;
    w->impl->window_event(moved);
  }
  return FALSE;
}

void on_scale_factor(GObject* object, GParamSpec*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(object));
  if (scale == w->last_scale) return;
  w->last_scale = scale;
  int width = 0, height = 0;
  // This size is in logical pixels: at scale 2, 800x600 goes out as 1600x1200, whereas Resized
  // carries it unscaled.
  gtk_window_get_size(GTK_WINDOW(object), &width, &height);
  WindowEvent changed;
  changed.label = w->config.label;
  changed.kind = WindowEventKind::ScaleFactorChanged;
  changed.scale_factor = scale;
  // The event carries the inner size in physical pixels, as the handlers expect.
  changed.size = LogicalSize{static_cast<double>(width) * scale, static_cast<double>(height) * scale};
  w->impl->window_event(changed);
}

}  // namespace corvane::shell::gtk
