// Where the floating recording pill stands: the usable work area of each monitor, the default spot on the
// monitor under the pointer, the reuse of the spot the user left it at, and the clamp of a spot into the visible
// work areas. Everything is in logical points of the shell's global desktop space (origin at the top-left corner
// of the primary monitor, y downward); a pill position is the top-left corner of its frame.
//
// The usable work area is the monitor's work area as the desktop reports it: GDK's work area already leaves the
// top panels out, so no band is measured on top of it.
//
// Errors: only `default_overlay_position`'s, "Failed to get primary monitor: {}" and "No primary monitor
// found"; an unreadable pointer or monitor list falls back (primary monitor, no areas). Concurrency: pure
// computation on the caller's values besides the shell's own desktop questions (any thread).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "shell/desktop_facts.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::desktop::pill {

inline constexpr shell::LogicalSize EXPANDED_SIZE{212, 80};
inline constexpr shell::LogicalSize COLLAPSED_SIZE{124, 34};
// Below the top of the usable area, the default spot's gap.
inline constexpr double DEFAULT_TOP_GAP = 8;

shell::LogicalRect usable_work_area(const shell::Monitor& monitor);
// Every monitor's usable area, in the desktop's order; none when the monitors cannot be read.
std::vector<shell::LogicalRect> usable_work_areas(shell::Shell& shell);

// The spot of a w × h frame at (x, y) inside `areas`: the first area holding (x, y) (half-open bounds), else the
// only one, else the one whose centre is nearest (ties keep the earlier); then clamped so the whole frame fits,
// touching the edges at most. None without areas or when the chosen one is smaller than the frame.
std::optional<shell::LogicalPosition> clamp_to_visible(std::span<const shell::LogicalRect> areas, double x, double y,
                                                       double w, double h);

// The collapsed pill's width centred on the monitor whose usable area holds the pointer (half-open bounds; the
// primary monitor when none does or the pointer cannot be read), DEFAULT_TOP_GAP below its top.
util::Result<shell::LogicalPosition> default_overlay_position(shell::Shell& shell);
// The saved spot clamped for the expanded pill into the visible areas; the default spot when nothing is saved or
// it fits nowhere (logged "Saved pill position is no longer usable, falling back to the default").
util::Result<shell::LogicalPosition> resolve_overlay_position(shell::Shell& shell,
                                                              std::optional<shell::LogicalPosition> saved);

}  // namespace corvane::desktop::pill
