// The speaker-identification step of a retranscription, after the rows are replaced and the files written, and
// its usage records.
//
// With the diarization gate false it only logs that it is skipped. Otherwise it starts a diarization analytics
// attempt (source "retranscription", the job's attempt kind), reports ("diarizing", 80, "Identifying
// speakers..."), waits while the job is paused ("speaker identification preflight"), then:
// - a locked artifact (the folder's `diarization.json` matches the current audio): the rows are re-attributed
//   from it without running the engine ("retranscription locked reattribute"); a failure sends
//   "diarization-degraded" "reattribute_failed" and the run goes on;
// - otherwise the cold path: the stage forwarder over a channel of 8 turns the diarization's stages into
//   "diarizing" progress; a wait ("cold speaker identification preflight"); the pause bridge turns the job's
//   pause or cancel into the stop flag of a fresh diarization ("retranscription cold diarization"), which gets
//   every new word timing, none for a span run. Its failure under a cancel restores the hand labels ("speaker
//   identification cancellation"), sends "retranscription_diarization_cancelled" and fails the step with
//   "Retranscription cancelled"; under a pause it parks ("speaker identification pause") and starts the cold
//   path again from its wait; any other failure sends "diarization_failed" and the run goes on.
// A wait that fails (a cancel while waiting, a slot or model that cannot be had back) restores the hand labels
// with the wait's label before the step fails with the wait's error (`wait_while_paused_or_restore_hand_labels`).
// The attempt is finished once on every path.
//
// The step's errors end the run; every other outcome (also a failed identification) lets it go on to its own
// hand-label restore. Asynchronous on the run's runtime; the database work runs on its blocking pool. `run` must
// carry the retranscription's profile; every reference must outlive the await.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "import/batch_stages.h"
#include "import/diarization_calls.h"
#include "retranscription/hand_labels.h"
#include "shell/runtime.h"
#include "speech/types.h"
#include "util/result.h"
#include "util/usage_properties.h"

namespace corvane::retranscription {

inline constexpr std::string_view RETRANSCRIPTION_CANCELLED_TEXT = "Retranscription cancelled";
inline constexpr std::string_view REATTRIBUTE_FAILED = "reattribute_failed";
inline constexpr std::string_view DIARIZATION_FAILED = "diarization_failed";
inline constexpr std::string_view RETRANSCRIPTION_DIARIZATION_CANCELLED = "retranscription_diarization_cancelled";

inline constexpr std::string_view PREFLIGHT_WAIT = "speaker identification preflight";
inline constexpr std::string_view COLD_PREFLIGHT_WAIT = "cold speaker identification preflight";
inline constexpr std::string_view PAUSE_WAIT = "speaker identification pause";
inline constexpr std::string_view CANCELLATION_CONTEXT = "speaker identification cancellation";

struct SpeakerStepInput {
  std::string meeting_id;
  std::filesystem::path meeting_folder;
  std::vector<speech::WordTiming> words;  // the run's new word timings
  bool span_run = false;
  bool diarization_gate = false;
  util::DiarizationAttemptKind attempt_kind = util::DiarizationAttemptKind::Initial;
};

// What the step works with: the run (runtime, pause wait, progress), the pool and the diarization service.
struct SpeakerStepContext {
  const import::BatchRun& run;
  const database::Pool& pool;
  import::DiarizationCalls& calls;
  const SpeakerLabelSnapshot& snapshot;
};

shell::Task<util::Status> run_speaker_identification_step(SpeakerStepContext context, SpeakerStepInput input);

// The run's pause wait; on failure the hand labels are restored (`step_label` as the context) and the degraded
// notice of `post_save_diarization_degraded_reason` is sent, then the wait's error is answered.
shell::Task<util::Status> wait_while_paused_or_restore_hand_labels(SpeakerStepContext context,
                                                                   std::string meeting_id, std::string step_label,
                                                                   bool diarization_gate);

// "retranscription_diarization_cancelled" for exactly "Retranscription cancelled", none otherwise.
std::optional<std::string_view> post_save_diarization_degraded_reason(std::string_view error);

// "speaker_edits_reset" with the bucketed count, unless it is 0 (fire and forget).
void track_speaker_edits_reset(std::uint64_t reset_count);

}  // namespace corvane::retranscription
