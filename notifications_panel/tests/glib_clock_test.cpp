/*
 * Drives the real clock through GLib's default main context and checks lower bounds on firing
 * times, since a loaded machine may run timers late.
 */
#include "notifications_panel/gtk/glib_clock.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <vector>

namespace corvane::notifications_panel {
namespace {

// Each iteration blocks until a source is ready, and the limit is checked only between iterations.
void run_until(GlibToastClock& clock, double seconds, const std::function<bool()>& done) {
  const double end = clock.now() + seconds;
  while (!done() && clock.now() < end) g_main_context_iteration(nullptr, TRUE);
}

TEST(GlibToastClockTest, TimersNeverFireEarlyAndRepeatOnTheirGrid) {
  GlibToastClock clock;
  const double start = clock.now();
  double once_at = 0;
  clock.after(0.05, [&] { once_at = clock.now(); });
  std::vector<double> ticks;
  // Declared before the lambda, which captures it by reference; the loop runs only after the id is
  // assigned.
  GlibToastClock::TimerId repeating = 0;
  repeating = clock.every(0.02, [&] {
    ticks.push_back(clock.now());
    if (ticks.size() == 4) clock.cancel(repeating);  // from inside its own function
  });
  bool cancelled_ran = false;
  clock.cancel(clock.after(0.01, [&] { cancelled_ran = true; }));
  run_until(clock, 5, [&] { return once_at > 0 && ticks.size() >= 4; });
  // Let a fifth tick come, were the cancellation lost.
  const double settle = clock.now() + 0.06;
  while (clock.now() < settle) g_main_context_iteration(nullptr, FALSE);

  EXPECT_GE(once_at, start + 0.05);
  ASSERT_EQ(ticks.size(), 4u);
  // `start` was read before the timers were set, so tick 0 is due no earlier than 0.02 s after it
  // and tick 3 no earlier than 0.08 s.
  for (std::size_t k = 0; k < ticks.size(); ++k) EXPECT_GE(ticks[k], start + 0.02 * static_cast<double>(k + 1)) << k;
  EXPECT_FALSE(cancelled_ran);
}

}  // namespace
}  // namespace corvane::notifications_panel
