/*
 * Decides which analytics events may go out and counts those refused. limiter_key turns an event
 * into the key that admit takes, and admit settles that key's bucket and the global one under a
 * single lock. Refusals gather until take_clip_report empties them into a report, which
 * restore_clip_report can merge back. Tokens are refilled from elapsed clock time at each request,
 * so no timer is needed.
 */
#include "analytics/limiter.h"

#include <algorithm>
#include <array>
#include <limits>

#include "util/log.h"
#include "util/saturating.h"
#include "util/utf8.h"

namespace corvane::analytics {
namespace {

constexpr std::string_view kLogTarget = "corvane::analytics::limiter";

constexpr std::array<std::string_view, 10> LIFECYCLE_EVENTS = {
    "app_started",         "app_updated",        "session_started",      "session_ended",     "user_activated",
    "analytics_enabled",   "analytics_disabled", "onboarding_completed", "user_first_launch", "daily_active_user"};

constexpr double ORDINARY_CAPACITY = 30.0;
constexpr double ORDINARY_RATE = 1.0 / 30.0;
constexpr double LIFECYCLE_CAPACITY = 10.0;
constexpr double LIFECYCLE_RATE = 1.0 / 60.0;
constexpr double GLOBAL_CAPACITY = 120.0;
constexpr double GLOBAL_RATE = 0.1;
constexpr auto WINDOW = std::chrono::seconds(3600);

using Clock = std::chrono::steady_clock;

// A clock that stands still or steps back yields 0, so a refill never takes tokens away.
double seconds_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0.0;
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// Keeps error types apart, so a flood of one does not drain another's bucket: an error_type of
// timeout gives error:timeout, a missing or empty one plain error.
std::string limiter_key(std::string_view event_name, const util::UsageProperties* properties) {
  if (event_name == "error" && properties) {
    auto found = properties->find("error_type");
    if (found != properties->end() && !found->second.empty()) {
      return "error:" + std::string(util::utf8_cut(found->second, 64));
    }
  }
  return std::string(event_name);
}

bool is_lifecycle_event(std::string_view key) {
  return std::find(LIFECYCLE_EVENTS.begin(), LIFECYCLE_EVENTS.end(), key) != LIFECYCLE_EVENTS.end();
}

// Counts of a 3, b 5 and c 5 give clipped_total 13, clipped_names 3 and top_event b; with nothing
// clipped, top_event is empty.
util::UsageProperties ClipReport::properties() const {
  std::uint64_t total = 0;
  const std::pair<const std::string, std::uint32_t>* top = nullptr;
  for (const auto& entry : clipped) {
    total += entry.second;
    // The map runs in byte order, so the first of equal counts is the smallest key.
    if (!top || entry.second > top->second) top = &entry;
  }
  return {{"window_minutes", "60"},
          {"clipped_total", std::to_string(total)},
          {"clipped_names", std::to_string(clipped.size())},
          {"clipped_by_global", std::to_string(clipped_by_global)},
          {"top_event", top ? std::string(util::utf8_cut(top->first, 64)) : std::string()}};
}

Limiter::Limiter(MonotonicClock clock) : clock_(clock ? std::move(clock) : MonotonicClock(Clock::now)) {
  auto state = state_.lock();
  const auto now = clock_();
  state->window_started = now;
  state->global = {GLOBAL_CAPACITY, now};
}

bool Limiter::admit(std::string_view key) {
  auto state = state_.lock();
  if (state.poisoned()) return true;
  const auto now = clock_();
  if (key == CLIP_REPORT_EVENT) return true;

  const bool lifecycle = is_lifecycle_event(key);
  const double capacity = lifecycle ? LIFECYCLE_CAPACITY : ORDINARY_CAPACITY;
  const double rate = lifecycle ? LIFECYCLE_RATE : ORDINARY_RATE;
  std::string bucket_key(key);
  // Bounds the map: a new ordinary key past the limit shares the overflow bucket, while lifecycle
  // keys are exempt, so it holds at most 128 + 1 + 10 = 139 entries.
  if (!lifecycle && !state->buckets.contains(key) && state->buckets.size() >= MAX_BUCKETS) {
    bucket_key = std::string(OVERFLOW_BUCKET);
  }
  Bucket bucket{capacity, now};
  if (auto found = state->buckets.find(bucket_key); found != state->buckets.end()) bucket = found->second;

  const double own = std::min(bucket.tokens + rate * seconds_between(bucket.last_refill, now), capacity);
  const double global =
      std::min(state->global.tokens + GLOBAL_RATE * seconds_between(state->global.last_refill, now), GLOBAL_CAPACITY);
  const bool admitted = lifecycle ? own >= 1.0 : own >= 1.0 && global >= 1.0;

  if (admitted) {
    state->buckets[bucket_key] = {own - 1.0, now};
    state->global = {lifecycle ? global : global - 1.0, now};
    return true;
  }
  // A refusal must store the partial refill, because last_refill moves to now. An ordinary bucket
  // at 0 that refuses after 15 s keeps 0.5; 20 s later it holds about 1.17, enough for one event
  // if the global bucket agrees.
  state->buckets[bucket_key] = {own, now};
  state->global = {global, now};
  // Having a token of its own on this path means the global bucket caused the refusal.
  if (own >= 1.0) state->clipped_by_global = util::saturating_add(state->clipped_by_global, 1);
  std::uint32_t& count = state->clipped[bucket_key];
  // Zero means the entry was just created, so a key is logged once until the counts are next
  // taken.
  if (count == 0) {
    CZ_WARN("[Analytics] rate limit: clipping '{}' (counted in the hourly {} report)", bucket_key, CLIP_REPORT_EVENT);
  }
  count = util::saturating_add(count, 1);
  return false;
}

std::optional<ClipReport> Limiter::take_clip_report() {
  auto state = state_.lock();
  if (state.poisoned()) return std::nullopt;
  const auto now = clock_();
  if (now - state->window_started < WINDOW) return std::nullopt;
  // Moves on even when there is nothing to report. A first call at 5000 s starts the next window
  // at 5000 s, not at 3600 s.
  state->window_started = now;
  ClipReport report;
  for (auto& [key, count] : state->clipped) report.clipped.emplace(key, count);
  report.clipped_by_global = state->clipped_by_global;
  state->clipped.clear();
  state->clipped_by_global = 0;
  if (report.clipped.empty()) return std::nullopt;
  return report;
}

// Leaves the window's start alone: 3 returned and 2 new refusals of a key become 5 in the current
// window.
void Limiter::restore_clip_report(const ClipReport& report) {
  auto state = state_.lock();
  if (state.poisoned()) return;
  for (const auto& [key, count] : report.clipped) {
    std::uint32_t& mine = state->clipped[key];
    mine = util::saturating_add(mine, count);
  }
  state->clipped_by_global = util::saturating_add(state->clipped_by_global, report.clipped_by_global);
}

ClipReport Limiter::pending_counts() {
  auto state = state_.lock();
  ClipReport report;
  for (const auto& [key, count] : state->clipped) report.clipped.emplace(key, count);
  report.clipped_by_global = state->clipped_by_global;
  return report;
}

std::size_t Limiter::bucket_count() {
  auto state = state_.lock();
  return state->buckets.size();
}

std::shared_ptr<Limiter> process_limiter() {
  static const auto limiter = std::make_shared<Limiter>();
  return limiter;
}

}  // namespace corvane::analytics
