// The one way any part of the backend brings the main window (label "main") to the user. Both helpers send
// their window requests in a fixed order and ignore each request's outcome (a failed one is dropped, the next
// is still sent); without a main window they log "Could not find main window" at Warn and answer false.
// Any thread (the shell marshals window requests itself).
#pragma once

#include <functional>
#include <string_view>

#include "shell/shell.h"

namespace corvane::desktop::window_utils {

inline constexpr std::string_view MAIN_WINDOW = "main";

// Runs `operation` on the main window when it exists; true then.
bool with_main_window(shell::Shell& shell, const std::function<void(shell::Window&)>& operation);
// Un-minimises, shows and focuses the main window, then runs "window.focus()" in its page (the tray's items and
// a second launch).
bool focus_main_window(shell::Shell& shell);
// Shows, un-minimises and focuses the main window (the quit guard, reopen, deep links).
bool surface_main_window(shell::Shell& shell);

}  // namespace corvane::desktop::window_utils
