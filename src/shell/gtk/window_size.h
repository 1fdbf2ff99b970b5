// The sizes the shell's windows open at, fitted to the work area of their screen. Pure arithmetic, for the GTK
// shell.
//
// A dialog takes the size it asks for, shrunk where it would cover more than four fifths of the work area (a file
// chooser asks for a fixed number of text lines, taller than a small laptop screen), so it always fits and leaves
// the window it belongs to in sight. A window takes its configured size, shrunk to nine tenths of the work area
// where it would not fit, but never below its minimum.
#pragma once

namespace corvane::shell::gtk {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

inline constexpr int DIALOG_AREA_SHARE_PERCENT = 80;
inline constexpr int WINDOW_AREA_SHARE_PERCENT = 90;

// `wanted` with each side at most `percent` of the same side of `area`; a side of an unknown (non-positive) area
// is left as wanted, and no side goes below `least`.
constexpr WindowSize fit_to_area(WindowSize wanted, WindowSize area, int percent, WindowSize least = {}) {
  auto side = [percent](int want, int room, int floor) {
    int out = want;
    if (room > 0 && want > room * percent / 100) out = room * percent / 100;
    return out < floor ? floor : out;
  };
  return {side(wanted.width, area.width, least.width), side(wanted.height, area.height, least.height)};
}

constexpr WindowSize fit_dialog(WindowSize wanted, WindowSize area) {
  return fit_to_area(wanted, area, DIALOG_AREA_SHARE_PERCENT);
}

constexpr WindowSize fit_window(WindowSize wanted, WindowSize area, WindowSize minimum) {
  return fit_to_area(wanted, area, WINDOW_AREA_SHARE_PERCENT, minimum);
}

}  // namespace corvane::shell::gtk
