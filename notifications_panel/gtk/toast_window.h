// One toast as a GTK window: undecorated, of the notification type, kept above, on every desktop, out of the
// taskbar and pager, never taking focus, with an RGBA visual where a compositor offers one (else a rounded window
// shape). It wears the cairo chrome (toast_chrome.h) and shows the content the core built: an ordinary toast's
// icon, title, body and button with a close button revealed on hover; or a meeting-detection toast's icon with the
// meeting application's badge, headline, chooser, status line, drain bar and large buttons.
//
// The window reports clicks, button presses, the close button and the pointer's enter and leave (from its own
// crossing events, which X11 sends without focus) to its listener. Animations run on the window's frame clock.
//
// Concurrency: GTK's main thread only.
#pragma once

#include <memory>

#include "notifications_panel/toast_renderer.h"

namespace corvane::notifications_panel {

// Builds and shows the window at `frame`; null without a display.
std::unique_ptr<ToastView> create_toast_window(const ToastContent& content, const Rect& frame,
                                               ToastViewListener& listener);

}  // namespace corvane::notifications_panel
