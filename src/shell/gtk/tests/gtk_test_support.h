// Test support for code on the GTK shell: the environment set before GTK, GIO or WebKit start, and a bounded
// pump of the main loop. Header-only; meant for test binaries.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace corvane::shell::gtk::testing {

// No session bus (else GIO launches bus daemons that outlive the test), no accessibility bus, settings in
// memory, and screenshots of the plain (non-composited) rendering. Call before the first GTK call.
inline bool prepare_gtk_environment() {
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("GDK_BACKEND", "x11", 1);
  return true;
}

// Iterates the main loop until `done` holds or the bound passes; the bound only keeps a broken page from hanging
// the test.
inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(2000);
  }
  return true;
}

}  // namespace corvane::shell::gtk::testing
