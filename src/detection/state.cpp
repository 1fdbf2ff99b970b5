/*
 * Sets and clears the tracked application, re-arms the detector after a recording and reports its
 * health. Each coroutine copies the shared pointer of the slot it locks into its own frame first,
 * so slot and lock stay alive while it is suspended.
 */
#include "detection/state.h"

#include "util/log.h"

namespace corvane::detection {
namespace {

constexpr std::string_view kLogTarget = "corvane::detection::state";

}  // namespace

shell::Task<std::uint64_t> DetectionState::start_tracking(const DetectedApp& app) {
  // fetch_add answers the old value, so the first start gets 1. The number is taken before the
  // lock, so starts queued for the lock already hold distinct generations.
  const std::uint64_t generation = tracking_generation->fetch_add(1) + 1;
  auto tracked = tracked_app;
  auto guard = co_await tracked->lock.write();
  tracked->value = app;
  is_tracking->store(true);
  rearm_on_stop->store(true);
  CZ_INFO("Started tracking app for meeting end detection");
  co_return generation;
}

shell::Task<void> DetectionState::stop_tracking() {
  auto tracked = tracked_app;
  auto guard = co_await tracked->lock.write();
  tracked->value.reset();
  is_tracking->store(false);
  CZ_INFO("Stopped tracking app");
}

shell::Task<void> DetectionState::recording_stopped() {
  co_await stop_tracking();
  // Reads and clears the flag in one step, so two stops at once cannot both re-arm for the same
  // request.
  if (!rearm_on_stop->exchange(false)) co_return;
  auto slot = detector;
  auto guard = co_await slot->lock.read();
  // The read guard is held across the re-arm, which keeps writers from swapping the detector out
  // meanwhile.
  if (slot->value) co_await slot->value->rearm();
}

shell::Task<DetectionHealth> DetectionState::health() {
  auto slot = detector;
  auto guard = co_await slot->lock.read();
  co_return slot->value ? slot->value->health() : DetectionHealth{};
}

std::string countdown_text(std::uint64_t seconds) {
  return seconds == 0 ? std::string("None") : "Some(" + std::to_string(seconds) + ")";
}

}  // namespace corvane::detection
