/*
 * Turns three kinds of domain facts into named analytics events and passes them to the best-effort
 * sender. Helpers build the properties, and an empty result from the first two means there is
 * nothing to send.
 */
#include "analytics/domain_events.h"

#include <utility>

#include "analytics/commands.h"
#include "whisper_engine/acceleration.h"

namespace corvane::analytics {

void finish_diarization_attempt(util::DiarizationAnalyticsAttempt& attempt,
                                const util::DiarizationTerminalOutcome& outcome) {
  // The claim is used up before the event is queued, so an event dropped later is not sent by
  // calling again.
  if (auto properties = attempt.claim_finish(outcome)) {
    track_event_best_effort(std::string(util::DIARIZATION_FINISHED_EVENT), std::move(*properties));
  }
}

void track_speaker_edits_reset(std::uint64_t reset_count) {
  if (auto properties = util::speaker_edits_reset_properties(reset_count)) {
    track_event_best_effort(std::string(util::SPEAKER_EDITS_RESET_EVENT), std::move(*properties));
  }
}

void emit_acceleration_resolved(audio::capture::GpuType gpu_type, std::string gpu_class,
                                audio::capture::PerformanceTier tier, bool gpu_in_use,
                                std::optional<std::string> gpu_error, std::string mode) {
  // Filled by position, so the order must match the fields of AccelerationReport.
  const whisper_engine::AccelerationReport report{gpu_type,   std::move(gpu_class), tier,
                                                  gpu_in_use, std::move(gpu_error), std::move(mode)};
  track_event_best_effort(std::string(whisper_engine::ACCELERATION_EVENT),
                          whisper_engine::acceleration_event_properties(report));
}

}  // namespace corvane::analytics
