/*
 * Connects the toast core to GTK: questions about the desktop and requests for views are passed on
 * to the free functions that answer them. Its own state is the display-change callback and the
 * signal connection that triggers it.
 */
#include "notifications_panel/gtk/gtk_toast_renderer.h"

#include <gtk/gtk.h>

#include "notifications_panel/gtk/desktop_facts.h"
#include "notifications_panel/gtk/toast_window.h"

namespace corvane::notifications_panel {

GtkToastRenderer::~GtkToastRenderer() {
  // The handler holds a bare pointer to this object, so it must not outlive it.
  if (screen_ != nullptr && handler_ != 0) g_signal_handler_disconnect(screen_, handler_);
}

std::optional<Rect> GtkToastRenderer::target_work_area() { return pointer_work_area(); }
std::optional<Point> GtkToastRenderer::pointer() { return pointer_position(); }
bool GtkToastRenderer::dark_mode() { return desktop_prefers_dark(); }
bool GtkToastRenderer::reduced_motion() { return desktop_reduces_motion(); }

std::unique_ptr<ToastView> GtkToastRenderer::create_view(const ToastContent& content, const Rect& frame,
                                                         ToastViewListener& listener) {
  return create_toast_window(content, frame, listener);
}

void GtkToastRenderer::on_displays_changed(std::function<void()> fn) {
  displays_changed_ = std::move(fn);
  // Connects once; later calls just replace the function. Without a screen nothing is stored, so a
  // later call tries again.
  if (screen_ != nullptr) return;
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return;
  screen_ = screen;
  handler_ = g_signal_connect(screen, "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer self) {
                                auto* renderer = static_cast<GtkToastRenderer*>(self);
                                if (renderer->displays_changed_) renderer->displays_changed_();
                              }),
                              this);
}

}  // namespace corvane::notifications_panel
