// What the desktop tells about itself: its monitors, the pointer's position and the colour scheme it prefers. Kept
// beside the shell interface of shell.h as its own small interface, which the GTK and the headless shells
// implement; the free functions below ask the shell when it implements it, and otherwise answer that it cannot
// tell (DESKTOP_UNKNOWN, no pointer, the light scheme).
//
// Units: logical points of the global desktop space (origin at the top-left corner of the primary monitor, y
// downward). Threads: any. Monitors are asked of the main thread, which a caller elsewhere waits for at most 1 s
// (then an error); the pointer and the colour scheme are read without waiting for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace corvane::shell {

inline constexpr std::string_view DESKTOP_UNKNOWN = "this shell cannot tell its desktop's monitors";

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};

inline bool operator==(const LogicalPosition& a, const LogicalPosition& b) { return a.x == b.x && a.y == b.y; }

// A monitor: its whole area, its work area (without the panels and docks the desktop reserves) and its scale
// factor (device pixels per point).
struct Monitor {
  std::string name;
  LogicalRect frame;
  LogicalRect work_area;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

class DesktopFacts {
 public:
  virtual ~DesktopFacts() = default;
  // In the desktop's order.
  virtual Result<std::vector<Monitor>> monitors() = 0;
  // None when the desktop names no primary monitor.
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  // None when the pointer cannot be read.
  virtual std::optional<LogicalPosition> cursor_position() = 0;
  // True for dark.
  virtual bool prefers_dark() = 0;
};

Result<std::vector<Monitor>> monitors(Shell& shell);
Result<std::optional<Monitor>> primary_monitor(Shell& shell);
std::optional<LogicalPosition> cursor_position(Shell& shell);
bool prefers_dark(Shell& shell);

}  // namespace corvane::shell
