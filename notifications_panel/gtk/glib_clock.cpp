/*
 * Runs one-shot and repeating timers as GLib timeout sources. The map owns the timers, while each
 * source holds a bare pointer to its timer, so a source has to be removed before its timer is
 * freed. When a source fires, the timer is re-armed or erased first, and its function runs last.
 */
#include "notifications_panel/gtk/glib_clock.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace corvane::notifications_panel {

struct GlibToastClock::Timer {
  GlibToastClock* clock;
  TimerId id;
  double start;
  double interval;  // 0: once
  long ticks = 1;
  guint source = 0;
  std::function<void()> fn;
};

namespace {

gboolean fire(gpointer data) {
  auto* timer = static_cast<GlibToastClock::Timer*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first; otherwise cancel would
  // remove it a second time.
  timer->source = 0;
  // The timer may be cancelled (and freed) by its own function: keep what is needed on the stack.
  auto fn = timer->fn;
  auto* clock = timer->clock;
  const auto id = timer->id;
  const bool repeating = timer->interval > 0;
  if (repeating) {
    // Counted before re-arming: with start 10 and interval 2, the first tick is due at 12 and the
    // next at 10 + 2 × 2 = 14.
    ++timer->ticks;
    clock->every_rearm(id);
  } else {
    clock->cancel(id);
  }
  fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

GlibToastClock::~GlibToastClock() {
  for (auto& [id, timer] : timers_) {
    if (timer->source != 0) g_source_remove(timer->source);
  }
}

double GlibToastClock::now() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

void GlibToastClock::arm(TimerId, Timer& timer) {
  const double due = timer.start + (timer.interval > 0 ? timer.interval * timer.ticks : 0);
  // A late tick gets delay 0, so missed grid points are made up one by one.
  const double delay = std::max(0.0, due - now());
  // Rounded up to the millisecond: a timer never fires before its time.
  const auto ms = static_cast<guint>(std::ceil(delay * 1000));
  timer.source = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, fire, &timer, nullptr);
}

ToastClock::TimerId GlibToastClock::after(double seconds, std::function<void()> fn) {
  const TimerId id = ++next_id_;
  auto timer = std::make_shared<Timer>(Timer{this, id, now() + std::max(0.0, seconds), 0, 1, 0, std::move(fn)});
  arm(id, *timer);
  timers_[id] = std::move(timer);
  return id;
}

ToastClock::TimerId GlibToastClock::every(double seconds, std::function<void()> fn) {
  const TimerId id = ++next_id_;
  auto timer = std::make_shared<Timer>(Timer{this, id, now(), seconds, 1, 0, std::move(fn)});
  arm(id, *timer);
  timers_[id] = std::move(timer);
  return id;
}

void GlibToastClock::every_rearm(TimerId id) {
  auto it = timers_.find(id);
  if (it != timers_.end()) arm(id, *it->second);
}

void GlibToastClock::cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  if (it->second->source != 0) g_source_remove(it->second->source);
  timers_.erase(it);
}

}  // namespace corvane::notifications_panel
