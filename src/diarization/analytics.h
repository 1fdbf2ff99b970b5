// How a diarization attempt ended, for product analytics and for the run command's answer.
//
// DiarizationAnalyticsAttempt: opened by the code that starts an attempt (its source, attempt kind and the
//   speaker count the user asked for); `finish` sends "speaker_diarization_session_finished" through the usage
//   event sink the first time only (one atomic exchange), so any number of end paths, on any threads, report once.
// DiarizationTerminalOutcome: the end state; `summary` reduces it to the count buckets that the interface is
//   answered (`DiarizationExecutionSummary`, compact JSON {"status","reason","speakerCountBucket",
//   "assignedSegmentCountBucket"}).
// outcome_of_run: the end state of a finished run: 0 speakers with an older `diarization.json` is degraded
//   "no_speakers_found", 0 without it success; more than a fifth of the embeddings rejected is degraded
//   "partial_embedding_loss"; otherwise success "completed". The same rule picks the "diarization-degraded" reason
//   (degraded_reason).
//
// Never fails, never blocks its caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "diarization/run_records.h"
#include "util/json.h"

namespace corvane::diarization {

enum class DiarizationSource { Recording, Import, Retranscription };
enum class DiarizationAttemptKind { Initial, Retry, Rerun };
enum class DiarizationStatus { Success, Degraded, Failed, Cancelled, Timeout };
enum class DiarizationReason {
  Completed,
  NoSpeakersFound,
  PartialEmbeddingLoss,
  ReattributeFailed,
  DiarizationFailed,
  Deferred,
  Cancelled,
  Timeout
};

std::string_view text_of(DiarizationSource source);
std::string_view text_of(DiarizationAttemptKind attempt);
std::string_view text_of(DiarizationStatus status);
std::string_view text_of(DiarizationReason reason);

struct DiarizationExecutionSummary {
  std::string speaker_count_bucket;
  std::string assigned_segment_count_bucket;
  DiarizationStatus status = DiarizationStatus::Success;
  DiarizationReason reason = DiarizationReason::Completed;

  // The compact reply text.
  std::string body() const;
  bool operator==(const DiarizationExecutionSummary&) const = default;
};

util::OrderedJson to_json(const DiarizationExecutionSummary& summary);

struct DiarizationTerminalOutcome {
  std::optional<std::uint64_t> speaker_count;
  std::optional<std::uint64_t> assigned_segment_count;
  DiarizationStatus status = DiarizationStatus::Success;
  DiarizationReason reason = DiarizationReason::Completed;

  DiarizationExecutionSummary summary() const;
};

class DiarizationAnalyticsAttempt {
 public:
  DiarizationAnalyticsAttempt(DiarizationSource source, DiarizationAttemptKind attempt,
                              std::optional<std::uint64_t> requested_speaker_count = std::nullopt)
      : source_(source), attempt_(attempt), requested_speaker_count_(requested_speaker_count) {}

  // Sends the event once; answers the outcome's summary every time.
  DiarizationExecutionSummary finish(const DiarizationTerminalOutcome& outcome);

 private:
  DiarizationSource source_;
  DiarizationAttemptKind attempt_;
  std::optional<std::uint64_t> requested_speaker_count_;
  std::atomic<bool> finished_{false};
};

inline constexpr double PARTIAL_EMBEDDING_LOSS_RATIO = 0.2;

// NoSpeakersFound, PartialEmbeddingLoss, or none for a run that was not degraded.
std::optional<DiarizationReason> degraded_reason(std::uint64_t speaker_count, std::uint64_t rejected_embeddings,
                                                 std::uint64_t total_embeddings, bool roster_present);

DiarizationTerminalOutcome outcome_of_run(const BatchDiarizationOutcome& outcome);

}  // namespace corvane::diarization
