// Where the job system reads time and waits: the wall clock of the job times, the monotonic clock of the
// progress forwarder, and the sleeps of the idle poll, the forwarder and the drain polls. Unset members use the
// real clocks and the runtime's timers; tests drive time by hand.
#pragma once

#include <chrono>
#include <functional>

#include "shell/task_handle.h"
#include "util/time_format.h"

namespace corvane::jobs {

struct JobClock {
  std::function<util::TimePoint()> now;
  std::function<std::chrono::steady_clock::time_point()> mono;
  // Waits `duration`; throws shell::TaskCancelled when the token is (or becomes) cancelled.
  std::function<shell::Task<void>(const shell::CancelToken&, std::chrono::steady_clock::duration)> sleep;

  // The same clock with every unset member filled with the real one.
  JobClock filled() const;
};

// `now` + `limit`, or the clock's last instant when that sum lies beyond it (a huge time-out never turns into
// a deadline already past).
inline std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                                 std::chrono::milliseconds limit) {
  using std::chrono::steady_clock;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::time_point::max() - now);
  if (limit >= room) return steady_clock::time_point::max();
  return now + limit;
}

}  // namespace corvane::jobs
