// The pill's hover poller and what it reads. While the pill is shown, one task ticks every 100 ms and keeps it
// in step with the pointer and the desktop:
//   - "pill-hover" (whether the pointer is over the pill; on the first tick, on every change and else every
//     10th tick) and "pill-button-hover" (the id of the cursor region under the pointer, or null; on the first
//     tick and on every change), both to the pill window only;
//   - the window's dark or light variant whenever the desktop's colour scheme changes (first tick included);
//   - every 30th tick a look at the monitors: once the first look has recorded their work areas, a later change
//     puts the pill back into a visible area (not when it would move by less than 0.5 points in both axes).
// The page's CSS gives the pointing hand over its buttons (the web view gets pointer events without the focus),
// so the poller only answers which region is under the pointer; it sets no cursor shape.
//
// A poller runs while HOVER_POLLER_GENERATION holds the value it started with: each start and each hide of the
// pill bump it, and the older poller ends at its next tick; it also ends when the pill window is gone.
//
// Frame cache: the pill's frame in points, filled from the window on a hover change and at least every 10th tick,
// kept in step by the pill window's own Moved and Resized events, emptied at each start and on a scale change.
// PILL_FRAME_WRITE is held by whoever moves or resizes the pill from a task (the re-clamp here, the collapse and
// expand), so the two never interleave.
//
// Nothing here fails: unreadable pointer, frame or monitors and failed sends are skipped for that tick.
// Concurrency: the caches behind plain mutexes held only for a copy or a search; the counters atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/runtime.h"
#include "shell/desktop_facts.h"
#include "shell/shell.h"
#include "util/json.h"

namespace corvane::desktop::pill {

// The pill window's label.
inline constexpr std::string_view PILL_LABEL = "recording-overlay";

inline constexpr std::chrono::milliseconds HOVER_TICK{100};
inline constexpr int HOVER_REPEAT_TICKS = 10;
inline constexpr int MONITOR_CHECK_TICKS = 30;

struct PillFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale_factor = 1;
  bool operator==(const PillFrame&) const = default;
};

std::optional<PillFrame> cached_pill_frame();
void clear_pill_frame();
// The window's scale factor, position and size (points), stored in the cache; none when a read fails (the cache
// is then left alone).
std::optional<PillFrame> refresh_pill_frame(shell::Window& window);
// The pill window's event handler: Moved and Resized follow into a cached frame, ScaleFactorChanged empties it.
void on_pill_window_event(const shell::WindowEvent& event);

shell::AsyncMutex& pill_frame_write();
extern std::atomic<std::uint64_t> HOVER_POLLER_GENERATION;

// One button area of the pill page, relative to the pill's top-left corner, as the page sends it:
// {"id": text, "rect": [x, y, width, height]}; other keys are ignored.
struct CursorRegion {
  std::string id;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CursorRegion&) const = default;
};
// The command layer's decoder: throws std::invalid_argument for a missing or mistyped "id" or "rect", or a
// "rect" that is not four numbers.
void from_json(const util::OrderedJson& value, CursorRegion& region);
// Replaces the whole list (the command overlay_set_cursor_regions).
void set_cursor_regions(std::vector<CursorRegion> regions);

// Whether the pointer is over the pill frame (cached, else read), bounds included; none when the pointer or the
// frame cannot be read.
std::optional<bool> cursor_is_over(shell::Shell& shell, shell::Window& window);
// The id of the first region under the pointer (bounds included) while `over`; none otherwise.
std::optional<std::string> region_under_cursor(shell::Shell& shell, bool over);

// One poller's state, ticked by its task (and by tests, which drive the ticks themselves).
class HoverPoller {
 public:
  HoverPoller(shell::Shell& shell, std::uint64_t generation) : shell_(shell), generation_(generation) {}
  // Whether this poller's generation is still the current one.
  bool current() const;
  // One tick (after the wait). False when the pill window is gone: the poller ends.
  shell::Task<bool> tick();

 private:
  shell::Task<void> check_monitors(shell::Window& window);

  shell::Shell& shell_;
  std::uint64_t generation_;
  std::optional<bool> dark_;
  std::optional<bool> hover_sent_;
  bool button_sent_ = false;
  std::optional<std::string> button_;
  int hover_ticks_ = 0;
  int monitor_ticks_ = 0;
  std::optional<std::vector<shell::LogicalRect>> fingerprint_;
};

// The wait between ticks; default: the runtime's timer. An empty one restores the default.
using PollerSleep = std::function<shell::Task<void>(std::chrono::milliseconds)>;
void install_poller_sleep(PollerSleep sleep);

// Starts a new poller (ending every older one) and empties the frame cache.
void start_hover_poller(shell::Shell& shell);
// How many poller tasks are running now (an ended generation's poller counts until its next tick ends it).
int running_hover_pollers();

}  // namespace corvane::desktop::pill
