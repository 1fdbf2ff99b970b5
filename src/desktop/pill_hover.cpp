/*
 * Ticks a poller against the pill window and holds the caches it shares with the window's event
 * handler and the page's commands. A start takes a new generation, empties the frame cache and
 * spawns the loop, which waits, checks its generation again and ticks until either says stop. A
 * tick settles the colour scheme first, then the hover from the cached frame, then the region,
 * which relies on that frame being filled, and at intervals the monitors. Window events correct
 * the cached frame between ticks, so a quiet tick need not ask the window where it stands.
 */
#include "desktop/pill_hover.h"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "desktop/pill_geometry.h"
#include "shell/floating_window.h"
#include "util/log.h"

namespace corvane::desktop::pill {
namespace {
constexpr std::string_view kLogTarget = "corvane::overlay";

std::mutex frame_mutex;
std::optional<PillFrame> PILL_FRAME;

std::mutex regions_mutex;
std::vector<CursorRegion> CURSOR_REGIONS;

std::mutex sleep_mutex;
PollerSleep installed_sleep;

// Returns a copy made under the lock, so replacing the installed wait cannot disturb one already
// in use.
PollerSleep poller_sleep() {
  std::lock_guard lock(sleep_mutex);
  if (installed_sleep) return installed_sleep;
  return [](std::chrono::milliseconds d) { return shell::sleep_for(d); };
}

// Both edges count, unlike the half-open bounds of the work areas: a frame at x 100 and 124 wide
// holds 100 as well as 224.
bool inside(double x, double y, double left, double top, double width, double height) {
  return left <= x && x <= left + width && top <= y && y <= top + height;
}

bool over_frame(const PillFrame& frame, const shell::LogicalPosition& cursor) {
  return inside(cursor.x, cursor.y, frame.x, frame.y, frame.width, frame.height);
}

// The monitors' work areas in order: a change of any is a new layout.
std::vector<shell::LogicalRect> monitor_fingerprint(shell::Shell& shell) {
  std::vector<shell::LogicalRect> out;
  auto monitors = shell::monitors(shell);
  if (!monitors) return out;
  for (const auto& monitor : *monitors) out.push_back(monitor.work_area);
  return out;
}

std::atomic<int> running_pollers{0};

// Counts a poller task from its start to the end of its frame, however that comes (its loop ends, or the runtime
// drops the task).
struct RunningPoller {
  RunningPoller() { running_pollers.fetch_add(1); }
  ~RunningPoller() { running_pollers.fetch_sub(1); }
  RunningPoller(const RunningPoller&) = delete;
  RunningPoller& operator=(const RunningPoller&) = delete;
};

shell::Task<void> run_poller(shell::Shell& shell, std::uint64_t generation) {
  RunningPoller running;
  HoverPoller poller(shell, generation);
  // Kept in this coroutine for the whole loop, so the callable outlives each wait it returns. A
  // wait installed later reaches only pollers started after it.
  auto sleep = poller_sleep();
  while (poller.current()) {
    co_await sleep(HOVER_TICK);
    // A hide or a newer start may have come during the wait; without this second check the old
    // poller would still send events for one more tick.
    if (!poller.current()) break;
    if (!co_await poller.tick()) break;
  }
  CZ_DEBUG("Pill: hover poller {} ended", generation);
}

}  // namespace

std::atomic<std::uint64_t> HOVER_POLLER_GENERATION{0};

shell::AsyncMutex& pill_frame_write() {
  static shell::AsyncMutex mutex;
  return mutex;
}

std::optional<PillFrame> cached_pill_frame() {
  std::lock_guard lock(frame_mutex);
  return PILL_FRAME;
}

void clear_pill_frame() {
  std::lock_guard lock(frame_mutex);
  PILL_FRAME.reset();
}

std::optional<PillFrame> refresh_pill_frame(shell::Window& window) {
  auto scale = window.scale_factor();
  if (!scale) return std::nullopt;
  auto position = window.outer_position();
  if (!position) return std::nullopt;
  auto size = window.inner_size();
  if (!size) return std::nullopt;
  PillFrame frame{position->x, position->y, size->width, size->height, *scale};
  // Locked only after the three window reads, so the event handler, which takes the same mutex,
  // does not wait on them.
  std::lock_guard lock(frame_mutex);
  PILL_FRAME = frame;
  return frame;
}

void on_pill_window_event(const shell::WindowEvent& event) {
  std::lock_guard lock(frame_mutex);
  switch (event.kind) {
    case shell::WindowEventKind::Resized:
      // An event carries only a size or only a position, too little to build a frame from, so with
      // an empty cache it is dropped and the next refresh reads everything.
      if (PILL_FRAME) {
        PILL_FRAME->width = event.size.width;
        PILL_FRAME->height = event.size.height;
      }
      break;
    case shell::WindowEventKind::Moved:
      if (PILL_FRAME) {
        PILL_FRAME->x = event.position.x;
        PILL_FRAME->y = event.position.y;
        CZ_DEBUG("Pill: frame cache followed a move to ({}, {})", event.position.x, event.position.y);
      }
      break;
    case shell::WindowEventKind::ScaleFactorChanged:
      PILL_FRAME.reset();
      break;
    default:
      break;
  }
}

void from_json(const util::OrderedJson& value, CursorRegion& region) {
  if (!value.is_object()) throw std::invalid_argument("a cursor region is an object");
  auto id = value.find("id");
  if (id == value.end()) throw std::invalid_argument("missing field `id`");
  if (!id->is_string()) throw std::invalid_argument("`id` is not a string");
  auto rect = value.find("rect");
  if (rect == value.end()) throw std::invalid_argument("missing field `rect`");
  if (!rect->is_array() || rect->size() != 4) throw std::invalid_argument("`rect` is not an array of 4 numbers");
  for (const auto& n : *rect) {
    if (!n.is_number()) throw std::invalid_argument("`rect` is not an array of 4 numbers");
  }
  // Assigned after every check has passed: a throw leaves the caller's region as it was.
  region = CursorRegion{id->get<std::string>(), (*rect)[0].get<double>(), (*rect)[1].get<double>(),
                        (*rect)[2].get<double>(), (*rect)[3].get<double>()};
}

void set_cursor_regions(std::vector<CursorRegion> regions) {
  std::lock_guard lock(regions_mutex);
  CURSOR_REGIONS = std::move(regions);
}

std::optional<bool> cursor_is_over(shell::Shell& shell, shell::Window& window) {
  auto cursor = shell::cursor_position(shell);
  if (!cursor) return std::nullopt;
  auto frame = cached_pill_frame();
  if (!frame) frame = refresh_pill_frame(window);
  if (!frame) return std::nullopt;
  return over_frame(*frame, *cursor);
}

// Reads the cache but does not fill it, so cursor_is_over has to run first, as in tick. With the
// frame at (600, 8), a pointer at (610, 20) becomes (10, 12), which a region of [4, 4, 26, 26]
// holds.
std::optional<std::string> region_under_cursor(shell::Shell& shell, bool over) {
  if (!over) return std::nullopt;
  auto frame = cached_pill_frame();
  if (!frame) return std::nullopt;
  auto cursor = shell::cursor_position(shell);
  if (!cursor) return std::nullopt;
  const double lx = cursor->x - frame->x;
  const double ly = cursor->y - frame->y;
  std::lock_guard lock(regions_mutex);
  // List order decides where regions overlap or share an edge: the earlier one wins.
  for (const auto& r : CURSOR_REGIONS) {
    if (inside(lx, ly, r.x, r.y, r.width, r.height)) return r.id;
  }
  return std::nullopt;
}

bool HoverPoller::current() const { return HOVER_POLLER_GENERATION.load() == generation_; }

shell::Task<bool> HoverPoller::tick() {
  auto window = shell_.window(PILL_LABEL);
  if (!window) co_return false;

  const bool dark = shell::prefers_dark(shell_);
  if (dark_ != dark) {
    dark_ = dark;
    // The window is captured by value, so the handle stays valid if the main thread gets to this
    // after the tick has ended.
    shell_.run_on_main_thread([window, dark] { (void)shell::set_dark(*window, dark); });
  }

  // An unreadable pointer or frame counts as not over.
  bool over = cursor_is_over(shell_, *window).value_or(false);

  auto button = region_under_cursor(shell_, over);
  // The flag is needed because an empty button_ is itself an answer, no region; without it a first
  // tick outside every region would send nothing.
  if (!button_sent_ || button != button_) {
    button_sent_ = true;
    button_ = button;
    (void)shell_.emit_to(PILL_LABEL, "pill-button-hover",
                         button ? util::OrderedJson(*button) : util::OrderedJson(nullptr));
  }

  ++hover_ticks_;
  // The count restarts at every send: sent on tick 1 and unchanged since, the state goes out again
  // on tick 11.
  if (hover_sent_ != over || hover_ticks_ >= HOVER_REPEAT_TICKS) {
    // The change was judged on the cached frame; before sending, window and pointer are read
    // afresh, so a stale cache is corrected and `over` may flip back. If either read fails, the
    // first answer is sent.
    auto frame = refresh_pill_frame(*window);
    auto cursor = shell::cursor_position(shell_);
    if (frame && cursor) over = over_frame(*frame, *cursor);
    hover_sent_ = over;
    hover_ticks_ = 0;
    (void)shell_.emit_to(PILL_LABEL, "pill-hover", util::OrderedJson(over));
  }

  // The first look comes on tick 30 and only records the areas, so a change can be acted on from
  // tick 60.
  if (++monitor_ticks_ >= MONITOR_CHECK_TICKS) {
    monitor_ticks_ = 0;
    co_await check_monitors(*window);
  }
  co_return true;
}

// Storing the new fingerprint marks a layout as dealt with. A refused move leaves the old one, so
// the next check sees the same difference again.
shell::Task<void> HoverPoller::check_monitors(shell::Window& window) {
  auto current = monitor_fingerprint(shell_);
  if (!fingerprint_ || *fingerprint_ == current) {
    fingerprint_ = std::move(current);
    co_return;
  }
  auto position = window.outer_position();
  if (!position) {
    fingerprint_ = std::move(current);
    co_return;
  }
  // The clamp assumes the expanded width even for a collapsed pill: at x 1750 in an area ending at
  // 1920 it gives 1708, as 1708 + 212 = 1920.
  auto resolved = resolve_overlay_position(shell_, *position);
  if (!resolved || (std::abs(resolved->x - position->x) < 0.5 && std::abs(resolved->y - position->y) < 0.5)) {
    fingerprint_ = std::move(current);
    co_return;
  }
  auto guard = co_await pill_frame_write().lock();
  auto moved = window.set_position(*resolved);
  guard.release();
  // A request the shell did not take is tried again at the next check.
  if (moved) {
    CZ_INFO("Pill: the monitors changed; moved the pill to ({}, {})", resolved->x, resolved->y);
    fingerprint_ = std::move(current);
  }
}

void install_poller_sleep(PollerSleep sleep) {
  std::lock_guard lock(sleep_mutex);
  installed_sleep = std::move(sleep);
}

int running_hover_pollers() { return running_pollers.load(); }

void start_hover_poller(shell::Shell& shell) {
  // fetch_add returns the value before the bump, so adding 1 gives this poller its own number,
  // distinct even when two starts coincide.
  const std::uint64_t generation = HOVER_POLLER_GENERATION.fetch_add(1) + 1;
  clear_pill_frame();
  // The shell is captured by reference and must outlive the task; the generation is copied.
  shell.runtime().spawn_task([&shell, generation] { return run_poller(shell, generation); });
}

}  // namespace corvane::desktop::pill
