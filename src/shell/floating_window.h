// A window that floats above the others without ever taking the focus (the recording pill): `show_floating`
// applies again the hints that keep it so (kept above, on every workspace, out of the taskbar and pager, never
// focused) and shows it without activating it; `set_dark` gives it the dark or the light variant of the theme,
// which its page's `prefers-color-scheme` follows. Kept beside the window interface of shell.h as its own small
// interface, which the GTK and the headless windows implement.
//
// Errors: a desktop that cannot keep a window floating (no X11 surface, as on Wayland) fails `show_floating`
// with its reason, and the caller falls back to an ordinary show; a window without this interface answers
// NOT_FLOATING. Any thread (the shell marshals window requests itself).
#pragma once

#include <string_view>

#include "shell/shell.h"

namespace corvane::shell {

inline constexpr std::string_view NOT_FLOATING = "this window cannot float above the others";

class FloatingWindow {
 public:
  virtual ~FloatingWindow() = default;
  virtual Status show_floating() = 0;
  virtual Status set_dark(bool dark) = 0;
};

// The window's own operations when it implements FloatingWindow; else NOT_FLOATING.
Status show_floating(Window& window);
Status set_dark(Window& window, bool dark);

}  // namespace corvane::shell
