// The toast clock of the program: GLib's monotonic clock and timeout sources on the default main context, where
// GTK runs. A repeating timer re-arms itself for the next point of its grid (start + n × interval), so its ticks
// do not drift; a timer never fires before its time.
//
// Concurrency: GLib's main thread only (the thread iterating the default main context).
#pragma once

#include <map>
#include <memory>

#include "notifications_panel/toast_clock.h"

namespace corvane::notifications_panel {

class GlibToastClock final : public ToastClock {
 public:
  GlibToastClock() = default;
  ~GlibToastClock() override;
  GlibToastClock(const GlibToastClock&) = delete;
  GlibToastClock& operator=(const GlibToastClock&) = delete;

  double now() override;
  TimerId after(double seconds, std::function<void()> fn) override;
  TimerId every(double seconds, std::function<void()> fn) override;
  void cancel(TimerId id) override;

  struct Timer;
  // Arms a repeating timer's next tick (called by its source when it fires).
  void every_rearm(TimerId id);

 private:
  void arm(TimerId id, Timer& timer);

  TimerId next_id_ = 0;
  std::map<TimerId, std::shared_ptr<Timer>> timers_;
};

}  // namespace corvane::notifications_panel
