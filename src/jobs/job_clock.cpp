/*
 * Completes a partly set clock on a copy, so a test can replace one time source and keep real ones
 * for the rest.
 */
#include "jobs/job_clock.h"

namespace corvane::jobs {

JobClock JobClock::filled() const {
  JobClock out = *this;
  if (!out.now) out.now = [] { return util::now_utc(); };
  if (!out.mono) out.mono = [] { return std::chrono::steady_clock::now(); };
  if (!out.sleep) {
    out.sleep = [](const shell::CancelToken& token, std::chrono::steady_clock::duration duration) {
      return shell::sleep_for(token, duration);
    };
  }
  return out;
}

}  // namespace corvane::jobs
