/*
 * Turns the results of the launch repair and the launch sweep into text properties and passes them
 * to the best-effort tracker. The attempt and the outcome of a sweep start from one shared
 * property builder, so both carry the same op, mode and days.
 */
#include "recordings/telemetry.h"

#include <string>

#include "finalize/analytics_events.h"

namespace corvane::recordings {
namespace {

constexpr std::string_view kLaunchRetentionOp = "launch_retention_sweep";

finalize::EventProperties sweep_properties(config::RetentionMode mode, std::uint32_t days) {
  return {{"op", std::string(kLaunchRetentionOp)},
          {"mode", std::string(config::retention_mode_name(mode))},
          {"days", std::to_string(days)}};
}

}  // namespace

void emit_stale_path_repair_outcome(const StalePathRepairOutcome& outcome) {
  finalize::track_event_best_effort("recordings_stale_path_repair",
                                    {{"examined", std::to_string(outcome.examined)},
                                     {"repaired", std::to_string(outcome.repaired)},
                                     {"leftAbsolute", std::to_string(outcome.left_absolute)}});
}

void emit_launch_retention_sweep_attempt(config::RetentionMode mode, std::uint32_t days) {
  finalize::track_event_best_effort("recordings_destructive_op_attempt", sweep_properties(mode, days));
}

void emit_launch_retention_sweep_outcome(config::RetentionMode mode, std::uint32_t days, bool success,
                                         const audio::recordings_location::RetentionSweepCounts& counts,
                                         std::uint64_t duration_ms, std::optional<std::string_view> error_code) {
  auto properties = sweep_properties(mode, days);
  properties["success"] = success ? "true" : "false";
  properties["audioPurged"] = std::to_string(counts.audio_purged);
  // Sent under the name deleted, whereas the sweep's JSON calls the same count meetingsRemoved.
  properties["deleted"] = std::to_string(counts.meetings_removed);
  properties["audioPurgeFailed"] = std::to_string(counts.audio_purge_failed);
  properties["skippedOutsideRoot"] = std::to_string(counts.skipped_outside_root);
  properties["skippedAbsent"] = std::to_string(counts.skipped_absent);
  properties["wholeMeetingFailed"] = std::to_string(counts.whole_meeting_failed);
  properties["durationMs"] = std::to_string(duration_ms);
  // A sweep that ran but had failed purges passes no code, so its event has success false and no
  // error_code. The property therefore tells a sweep that ended with an error from one that
  // finished with failures.
  if (!success && error_code) properties["error_code"] = std::string(*error_code);
  finalize::track_event_best_effort("recordings_destructive_op_outcome", properties);
}

}  // namespace corvane::recordings
