/*
 * Turns the raw values of a start request into a `StartCall` and judges how old its intent is. The
 * wall-clock press time becomes a steady-clock instant once, on arrival, so later changes to the
 * wall clock cannot alter the age that `start_intent_expired` measures.
 */
#include "audio/session/start/start_call.h"

namespace corvane::audio::session {

StartDevices start_devices(std::optional<std::string> mic, std::optional<std::string> system) {
  if (!mic && !system) return std::nullopt;
  return DeviceChoice{std::move(mic), std::move(system)};
}

std::chrono::milliseconds intent_age(std::uint64_t intent_at_ms, std::chrono::system_clock::time_point wall_now) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now.time_since_epoch()).count();
  if (since_epoch <= 0) return std::chrono::milliseconds(0);
  auto now_ms = static_cast<std::uint64_t>(since_epoch);
  if (intent_at_ms >= now_ms) return std::chrono::milliseconds(0);
  std::uint64_t age = now_ms - intent_at_ms;
  // The cast cannot overflow, because the age is at most `now_ms`, which came from a positive
  // signed count. With now at 10000 and the intent at 4000 the age is 6000 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(age));
}

StartCall StartCall::from_webview(const std::optional<std::string>& origin, std::optional<std::uint64_t> intent_at_ms,
                                  StartDevices devices, std::optional<std::string> meeting_name,
                                  std::optional<std::uint64_t> detection_generation,
                                  std::chrono::system_clock::time_point wall_now,
                                  std::chrono::steady_clock::time_point steady_now) {
  StartCall call;
  call.origin = origin_from_text(origin);
  call.devices = std::move(devices);
  call.meeting_name = std::move(meeting_name);
  call.detection_generation = detection_generation;
  if (intent_at_ms) {
    std::int64_t age_ms = intent_age(*intent_at_ms, wall_now).count();
    std::int64_t age_ns = 0;
    std::int64_t intent_ns = 0;
    std::int64_t now_ns = steady_now.time_since_epoch().count();
    // The factor turns milliseconds into nanoseconds, the steady-clock tick assumed here; both
    // steps are checked because signed overflow is undefined.
    if (!__builtin_mul_overflow(age_ms, std::int64_t{1'000'000}, &age_ns) &&
        !__builtin_sub_overflow(now_ns, age_ns, &intent_ns)) {
      call.intent = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(intent_ns));
    } else {
      call.intent = steady_now;
    }
  }
  return call;
}

bool start_intent_expired(const StartCall& call, std::chrono::steady_clock::time_point now) {
  // An age of exactly 30 s still passes, and a call without an intent does not expire.
  return call.intent && now - *call.intent > START_INTENT_MAX_AGE;
}

}  // namespace corvane::audio::session
