// How a diarization attempt ended, for product analytics and for the run command's answer. The records
// themselves (source, attempt kind, status, reason, terminal outcome, execution summary, the attempt and its
// once-only claim) live in util/usage_properties.h, shared with the other areas that report diarization ends.
//
// finish_attempt: sends "speaker_diarization_session_finished" through the usage event sink
//   (finalize::track_event_best_effort) the first time the attempt ends (the attempt's atomic claim), so any number
//   of end paths, on any threads, report once; answers the outcome's summary every time.
// outcome_of_run: the end state of a finished run: 0 speakers with an older `diarization.json` is degraded
//   "no_speakers_found", 0 without it success; speakers stored without their `diarization.json` (its write
//   failed) is degraded "artifact_write_failed"; more than a fifth of the embeddings rejected is degraded
//   "partial_embedding_loss"; otherwise success "completed". The same rule picks the "diarization-degraded" reason
//   (degraded_reason).
//
// Never fails, never blocks its caller.
#pragma once

#include <cstdint>
#include <optional>

#include "diarization/run_records.h"
#include "util/usage_properties.h"

namespace corvane::diarization {

util::DiarizationExecutionSummary finish_attempt(util::DiarizationAnalyticsAttempt& attempt,
                                                 const util::DiarizationTerminalOutcome& outcome);

inline constexpr double PARTIAL_EMBEDDING_LOSS_RATIO = 0.2;

// NoSpeakersFound, ArtifactWriteFailed, PartialEmbeddingLoss, or none for a run that was not degraded;
// `artifact_exists` is the outcome's.
std::optional<util::DiarizationReason> degraded_reason(std::uint64_t speaker_count, std::uint64_t rejected_embeddings,
                                                       std::uint64_t total_embeddings, bool artifact_exists);

util::DiarizationTerminalOutcome outcome_of_run(const BatchDiarizationOutcome& outcome);

}  // namespace corvane::diarization
