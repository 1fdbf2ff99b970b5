// Test support: a toast clock that moves only when the test advances it. Timers due by the new time run in the
// order of their due times (equal times in the order they were set), each seeing `now()` at its own due time.
#pragma once

#include <map>
#include <utility>

#include "notifications_panel/toast_clock.h"

namespace corvane::notifications_panel::testing {

class FakeToastClock final : public ToastClock {
 public:
  double now() override { return now_; }
  TimerId after(double seconds, std::function<void()> fn) override { return add(seconds, 0, std::move(fn)); }
  TimerId every(double seconds, std::function<void()> fn) override { return add(seconds, seconds, std::move(fn)); }
  void cancel(TimerId id) override { timers_.erase(id); }

  void advance(double seconds) {
    const double end = now_ + seconds;
    for (;;) {
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due)) next = it;
      }
      if (next == timers_.end()) break;
      now_ = next->second.due;
      const TimerId id = next->first;
      auto fn = next->second.fn;
      if (next->second.interval > 0) {
        next->second.due = next->second.start + next->second.interval * ++next->second.ticks;
      } else {
        timers_.erase(next);
      }
      fn();
      (void)id;
    }
    now_ = end;
  }
  std::size_t pending() const { return timers_.size(); }

 private:
  struct Timer {
    double start;
    double interval;
    double due;
    long ticks;
    std::function<void()> fn;
  };
  TimerId add(double delay, double interval, std::function<void()> fn) {
    const TimerId id = ++next_id_;
    timers_[id] = Timer{now_, interval, now_ + (delay > 0 ? delay : 0), 1, std::move(fn)};
    return id;
  }

  double now_ = 1000;
  TimerId next_id_ = 0;
  std::map<TimerId, Timer> timers_;
};

}  // namespace corvane::notifications_panel::testing
