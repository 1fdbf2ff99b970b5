// The analytics rate limiter: token buckets that keep usage traffic bounded, and the hourly clip report that
// counts what they refused.
//
// Every event key has a bucket of 30 tokens refilled one per 30 s, and every admission also draws one token from a
// global bucket of 120 refilled one per 10 s. Lifecycle events ("app_started", "user_first_launch", ...) have
// buckets of 10 refilled one per minute and leave the global bucket alone; "analytics_events_clipped" is always
// admitted. At most 128 keys get a bucket of their own; later keys share "__other__". Refusals are counted per
// key (and those the global bucket caused separately); once an admitted event asks after 3600 s or more, the
// window's counts come out as one ClipReport, which a sender that could not deliver it hands back.
//
// The one process-wide limiter is `process_limiter()`; tests make their own with an injected monotonic clock.
// A poisoned lock (an earlier holder threw) fails open: admitted, no report, a returned report dropped.
// Concurrency: every operation holds the limiter's lock for its whole (short) run; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/poisonable_mutex.h"
#include "util/usage_properties.h"

namespace corvane::analytics {

inline constexpr std::string_view CLIP_REPORT_EVENT = "analytics_events_clipped";
inline constexpr std::string_view OVERFLOW_BUCKET = "__other__";
inline constexpr std::size_t MAX_BUCKETS = 128;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// "error:" and the first 64 characters of a non-empty "error_type" for the event "error"; otherwise the name.
std::string limiter_key(std::string_view event_name, const util::UsageProperties* properties);

bool is_lifecycle_event(std::string_view key);

struct ClipReport {
  std::map<std::string, std::uint32_t> clipped;
  std::uint32_t clipped_by_global = 0;

  // "window_minutes" "60", "clipped_total", "clipped_names", "clipped_by_global", "top_event" (the highest count,
  // the smallest key among equals, cut to 64 characters).
  util::UsageProperties properties() const;
};

class Limiter {
 public:
  // Empty clock: the steady clock. The window and the global bucket start now.
  explicit Limiter(MonotonicClock clock = {});

  bool admit(std::string_view key);
  // The window's counts once 3600 s have passed since it started (a new window starts then); none before, or
  // when nothing was refused.
  std::optional<ClipReport> take_clip_report();
  // Adds an undelivered report's counts back into the current window.
  void restore_clip_report(const ClipReport& report);

  // What the current window has counted so far (for diagnostics and tests).
  ClipReport pending_counts();
  std::size_t bucket_count();

 private:
  struct Bucket {
    double tokens = 0.0;
    std::chrono::steady_clock::time_point last_refill;
  };
  struct State {
    std::chrono::steady_clock::time_point window_started;
    Bucket global;
    std::map<std::string, Bucket, std::less<>> buckets;
    std::map<std::string, std::uint32_t, std::less<>> clipped;
    std::uint32_t clipped_by_global = 0;
  };

  MonotonicClock clock_;
  util::PoisonableMutex<State> state_;
};

// The limiter every analytics client shares unless it is given its own; created on first use.
std::shared_ptr<Limiter> process_limiter();

}  // namespace corvane::analytics
