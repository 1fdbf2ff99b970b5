// The toast module's time: a monotonic clock in seconds and timers on the thread that runs the toasts. Wall-clock
// changes never move a deadline. The program's clock runs on the GLib main context (gtk/glib_clock.h); tests use
// a clock they advance by hand (testing/fake_toast_clock.h).
//
// Concurrency: one thread only, the one that runs the toasts; a timer's function runs there, never inside `after`
// or `every`. Cancelling an unknown or finished timer does nothing, also from inside its own function.
#pragma once

#include <cstdint>
#include <functional>

namespace corvane::notifications_panel {

class ToastClock {
 public:
  using TimerId = std::uint64_t;

  virtual ~ToastClock() = default;
  // Seconds of a monotonic clock.
  virtual double now() = 0;
  // Runs `fn` once, `seconds` from now (at once when 0 or less, but never before `after` returns).
  virtual TimerId after(double seconds, std::function<void()> fn) = 0;
  // Runs `fn` every `seconds` (the first run one interval from now) until cancelled; ticks keep to the grid of
  // the start time, so they do not drift.
  virtual TimerId every(double seconds, std::function<void()> fn) = 0;
  virtual void cancel(TimerId id) = 0;
};

}  // namespace corvane::notifications_panel
