/*
 * Applies new settings to the detector in the given state's slot, holding the slot's write lock
 * throughout so that the detector cannot be replaced between the steps.
 */
#include "detection/config_update.h"

#include <algorithm>
#include <optional>
#include <string>

#include "util/log.h"

namespace corvane::detection {
namespace {

constexpr std::string_view kLogTarget = "corvane::detection::config_update";

}  // namespace

shell::Task<void> update_running_detector_config(DetectionState& state,
                                                 config::meeting_detection::MeetingDetectionConfig config) {
  auto slot = state.detector;
  auto locking = slot->lock.write();
  auto guard = co_await std::move(locking);
  // With no detector the function returns before the offer switches are touched, so they keep
  // their old values.
  if (!slot->value) {
    CZ_DEBUG("Detector not currently running, config will be applied on next start");
    co_return;
  }
  auto detector = slot->value;
  auto ignoring = detector->set_ignored_apps(config.ignored_apps);
  co_await std::move(ignoring);
  // Used only in the log line; the detector receives the configured number itself. A setting of 90
  // is logged as 60s, and 0 as 1s.
  const std::uint64_t interval = std::clamp<std::uint64_t>(config.check_interval_seconds, 1, 60);
  auto pacing = detector->set_check_interval(config.check_interval_seconds);
  co_await std::move(pacing);
  // A switched-off countdown becomes 0 whatever its configured delay.
  const std::uint64_t start = config.auto_record_start_enabled ? config.auto_record_start_delay_seconds : 0;
  const std::uint64_t end = config.auto_record_end_enabled ? config.auto_record_end_delay_seconds : 0;
  state.auto_start_delay->store(start);
  state.auto_end_delay->store(end);
  state.offers_enabled->store(config.show_notifications);
  CZ_INFO(
      "Updated running detector with new config: {} ignored apps, check interval: {}s, auto-record start: {}, end: "
      "{}, show notifications: {}",
      config.ignored_apps.size(), interval, countdown_text(start), countdown_text(end), config.show_notifications);
}

}  // namespace corvane::detection
