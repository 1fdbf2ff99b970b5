#include "diarization/analytics.h"

#include "finalize/analytics_events.h"
#include "util/usage_properties.h"

namespace corvane::diarization {

std::string_view text_of(DiarizationSource source) {
  switch (source) {
    case DiarizationSource::Recording: return "recording";
    case DiarizationSource::Import: return "import";
    case DiarizationSource::Retranscription: return "retranscription";
  }
  return "recording";
}

std::string_view text_of(DiarizationAttemptKind attempt) {
  switch (attempt) {
    case DiarizationAttemptKind::Initial: return "initial";
    case DiarizationAttemptKind::Retry: return "retry";
    case DiarizationAttemptKind::Rerun: return "rerun";
  }
  return "initial";
}

std::string_view text_of(DiarizationStatus status) {
  switch (status) {
    case DiarizationStatus::Success: return "success";
    case DiarizationStatus::Degraded: return "degraded";
    case DiarizationStatus::Failed: return "failed";
    case DiarizationStatus::Cancelled: return "cancelled";
    case DiarizationStatus::Timeout: return "timeout";
  }
  return "failed";
}

std::string_view text_of(DiarizationReason reason) {
  switch (reason) {
    case DiarizationReason::Completed: return "completed";
    case DiarizationReason::NoSpeakersFound: return "no_speakers_found";
    case DiarizationReason::PartialEmbeddingLoss: return "partial_embedding_loss";
    case DiarizationReason::ReattributeFailed: return "reattribute_failed";
    case DiarizationReason::DiarizationFailed: return "diarization_failed";
    case DiarizationReason::Deferred: return "deferred";
    case DiarizationReason::Cancelled: return "cancelled";
    case DiarizationReason::Timeout: return "timeout";
  }
  return "diarization_failed";
}

util::OrderedJson to_json(const DiarizationExecutionSummary& summary) {
  util::OrderedJson out = util::OrderedJson::object();
  out["status"] = text_of(summary.status);
  out["reason"] = text_of(summary.reason);
  out["speakerCountBucket"] = summary.speaker_count_bucket;
  out["assignedSegmentCountBucket"] = summary.assigned_segment_count_bucket;
  return out;
}

std::string DiarizationExecutionSummary::body() const { return util::to_compact(to_json(*this)); }

DiarizationExecutionSummary DiarizationTerminalOutcome::summary() const {
  return {util::small_count_bucket(speaker_count), util::large_count_bucket(assigned_segment_count), status, reason};
}

DiarizationExecutionSummary DiarizationAnalyticsAttempt::finish(const DiarizationTerminalOutcome& outcome) {
  bool expected = false;
  if (finished_.compare_exchange_strong(expected, true)) {
    finalize::track_event_best_effort(
        "speaker_diarization_session_finished",
        util::diarization_session_finished_properties({text_of(source_), text_of(attempt_), text_of(outcome.status),
                                                       text_of(outcome.reason), outcome.speaker_count,
                                                       requested_speaker_count_, outcome.assigned_segment_count}));
  }
  return outcome.summary();
}

std::optional<DiarizationReason> degraded_reason(std::uint64_t speaker_count, std::uint64_t rejected_embeddings,
                                                 std::uint64_t total_embeddings, bool roster_present) {
  if (speaker_count == 0) {
    return roster_present ? std::optional(DiarizationReason::NoSpeakersFound) : std::nullopt;
  }
  if (total_embeddings > 0 && static_cast<double>(rejected_embeddings) / static_cast<double>(total_embeddings) >
                                  PARTIAL_EMBEDDING_LOSS_RATIO) {
    return DiarizationReason::PartialEmbeddingLoss;
  }
  return std::nullopt;
}

DiarizationTerminalOutcome outcome_of_run(const BatchDiarizationOutcome& outcome) {
  DiarizationTerminalOutcome out{outcome.speaker_count, outcome.assigned_row_count, DiarizationStatus::Success,
                                 DiarizationReason::Completed};
  if (outcome.speaker_count == 0) out.assigned_segment_count = 0;
  if (auto reason = degraded_reason(outcome.speaker_count, outcome.rejected_embeddings, outcome.total_embeddings,
                                    outcome.artifact_exists)) {
    out.status = DiarizationStatus::Degraded;
    out.reason = *reason;
  }
  return out;
}

}  // namespace corvane::diarization
