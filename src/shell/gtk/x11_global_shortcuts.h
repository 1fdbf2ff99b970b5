// Global shortcuts as X11 key grabs (keybinder, cooked accelerators off: the accelerator's keysym as named). Only
// presses are seen. `create` answers NO_SHORTCUT_SERVICE on a display that is not X11 (Wayland).
// Create it on the main thread; GTK calls happen there, and calls from other threads wait for it.
#pragma once

#include <memory>

#include "shell/global_shortcuts.h"
#include "shell/shell.h"

namespace corvane::shell::gtk {

util::Result<std::shared_ptr<GlobalShortcuts>> create_x11_global_shortcuts(Shell& shell);

}  // namespace corvane::shell::gtk
