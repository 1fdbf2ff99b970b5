/*
 * Turns the counts of a finished run into its terminal outcome and reports the end of an attempt.
 * A run counts as a success until the degraded rule names a reason, which then replaces both
 * status and reason.
 */
#include "diarization/analytics.h"

#include <string>
#include <utility>

#include "finalize/analytics_events.h"

namespace corvane::diarization {

util::DiarizationExecutionSummary finish_attempt(util::DiarizationAnalyticsAttempt& attempt,
                                                 const util::DiarizationTerminalOutcome& outcome) {
  if (auto properties = attempt.claim_finish(outcome)) {
    finalize::track_event_best_effort(std::string(util::DIARIZATION_FINISHED_EVENT), *properties);
  }
  return outcome.summary();
}

std::optional<util::DiarizationReason> degraded_reason(std::uint64_t speaker_count, std::uint64_t rejected_embeddings,
                                                       std::uint64_t total_embeddings, bool artifact_exists) {
  // Settled before the artifact test, so that a run without speakers and without a file is not
  // taken for a failed write.
  if (speaker_count == 0) {
    return artifact_exists ? std::optional(util::DiarizationReason::NoSpeakersFound) : std::nullopt;
  }
  if (!artifact_exists) return util::DiarizationReason::ArtifactWriteFailed;
  // Division is done in double because integers would truncate to 0. The limit itself passes: 2 of
  // 10 rejected is fine, 3 of 10 is degraded.
  if (total_embeddings > 0 && static_cast<double>(rejected_embeddings) / static_cast<double>(total_embeddings) >
                                  PARTIAL_EMBEDDING_LOSS_RATIO) {
    return util::DiarizationReason::PartialEmbeddingLoss;
  }
  return std::nullopt;
}

util::DiarizationTerminalOutcome outcome_of_run(const BatchDiarizationOutcome& outcome) {
  util::DiarizationTerminalOutcome out{outcome.speaker_count, outcome.assigned_row_count,
                                       util::DiarizationStatus::Success, util::DiarizationReason::Completed};
  if (outcome.speaker_count == 0) out.assigned_segment_count = 0;
  if (auto reason = degraded_reason(outcome.speaker_count, outcome.rejected_embeddings, outcome.total_embeddings,
                                    outcome.artifact_exists)) {
    out.status = util::DiarizationStatus::Degraded;
    out.reason = *reason;
  }
  return out;
}

}  // namespace corvane::diarization
