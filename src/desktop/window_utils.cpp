/*
 * Looks the main window up by its label on every call and hands it to a callback, so both helpers
 * share one lookup and one path for a missing window.
 */
#include "desktop/window_utils.h"

#include "util/log.h"

namespace corvane::desktop::window_utils {
namespace {
constexpr std::string_view kLogTarget = "corvane::window_utils";
}

bool with_main_window(shell::Shell& shell, const std::function<void(shell::Window&)>& operation) {
  auto window = shell.window(MAIN_WINDOW);
  if (!window) {
    CZ_WARN("Could not find main window");
    return false;
  }
  // The true that follows says only that a window was found, not that any request succeeded.
  operation(*window);
  return true;
}

bool focus_main_window(shell::Shell& shell) {
  return with_main_window(shell, [](shell::Window& window) {
    (void)window.unminimize();
    (void)window.show();
    (void)window.set_focus();
    (void)window.eval_script("window.focus()");
  });
}

bool surface_main_window(shell::Shell& shell) {
  return with_main_window(shell, [](shell::Window& window) {
    (void)window.show();
    (void)window.unminimize();
    (void)window.set_focus();
  });
}

}  // namespace corvane::desktop::window_utils
