// The floating recording pill's window: "recording-overlay", 212 × 80 points, on the page floating-button.html,
// transparent, undecorated, kept above, on every workspace, out of the taskbar and pager and never focused.
//
// Show (the command show_recording_overlay, the hot key after a start, the gateway's recording control): the
// first show builds the window at the default spot and moves it to the resolved saved spot ("pill_position_pt"
// of the shortcut configuration); a later show finds it, sets it back to 212 × 80 (undoing a collapse) and moves
// it to the resolved spot, ignoring a placement that fails. Either way the window is then shown floating without
// being activated (shell/floating_window.h; a desktop that cannot, such as Wayland, gets an ordinary show and a
// warning), given the desktop's dark or light variant, the hover poller starts and "pill-shown" goes to the pill.
// Whether to show at all is the caller's decision (the hot key reads `pill_enabled` first).
//
// Hide (the command hide_recording_overlay; also run by the stop facade after every stop that ends a recording,
// app/session_wiring.h): "pill-hidden" to the pill first, then the pill's spot is saved
// (failures only logged), the window hidden (never closed) and the hover poller ended.
//
// Errors: a show's placement error while building ("No primary monitor found", ...), the shell's window error
// (logged "Failed to create overlay window: {}"), or the ordinary show's error; a hide's window error (the
// poller then keeps running). Concurrency: tasks; show and hide act on the window as they find it.
#pragma once

#include <string_view>

#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::desktop::pill {

inline constexpr std::string_view PILL_PAGE = "floating-button.html";

// The pill window's options, placed at `at`.
shell::WindowConfig pill_window_config(shell::LogicalPosition at);

shell::Task<util::Status> show_recording_overlay(shell::Shell& shell);
shell::Task<util::Status> hide_recording_overlay(shell::Shell& shell);

// Shows the window floating (falling back to an ordinary show), applies the colour scheme and starts the poller.
util::Status promote_pill(shell::Shell& shell, shell::Window& window);

}  // namespace corvane::desktop::pill
