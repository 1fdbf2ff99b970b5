// Global shortcuts through the desktop portal's GlobalShortcuts interface ("org.freedesktop.portal.Desktop" on
// the session bus), the way a Wayland desktop offers them (and some X11 desktops too). Each registered
// accelerator gets a portal session of its own, bound with the shortcut's id (the accelerator) and its preferred
// trigger in the portal's form ("<Alt>m" is "ALT+m"); the desktop may ask the user to confirm or change it.
// Activated is a key-down, Deactivated a key-up. Unregistering closes the session.
//
// `create_portal_global_shortcuts` answers NO_SHORTCUT_SERVICE when no session bus answers or the portal does not
// offer the interface (its "version" property unreadable within 1 s). Create it on the main thread: the portal's
// signals are delivered there, and the handlers run there. Register and unregister from any thread; the portal's
// refusals are the facility's error texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/global_shortcuts.h"

namespace corvane::shell::gtk {

// `bus_address` empty: the session bus.
util::Result<std::shared_ptr<GlobalShortcuts>> create_portal_global_shortcuts(std::string_view bus_address = {});

// The portal's trigger form of a GTK accelerator: "<Control><Shift>F5" is "CTRL+SHIFT+F5", <Super> is LOGO.
std::string portal_trigger(std::string_view accelerator);

}  // namespace corvane::shell::gtk
