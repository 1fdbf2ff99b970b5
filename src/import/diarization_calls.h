// The one seam through which the speaker-identification steps of import and retranscription reach the
// diarization service and its usage records: the locked artifact of a meeting folder, re-attribution from it,
// the batch diarization run with its cancellation, the "diarization-degraded" notice and the analytics attempt.
// The program uses `service_diarization_calls`; the runs' tests put a fake in its place.
//
// The re-attribution and the batch run come back as values, never as exceptions: both run inside the service's
// non-fatal guard (`run_nonfatal_diarization_step`), so a panic of the step is an error of the step. Re-attribution
// runs on the runtime's blocking pool. Errors are the service's texts.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "diarization/artifact.h"
#include "diarization/engine_flags.h"
#include "diarization/service/batch_run.h"
#include "diarization/service/reattribute.h"
#include "diarization/traits.h"
#include "shell/shell.h"
#include "speech/types.h"
#include "util/result.h"
#include "util/usage_properties.h"

namespace corvane::import {

class DiarizationCalls {
 public:
  virtual ~DiarizationCalls() = default;

  // The folder's diarization.json, only while it matches the meeting's current audio.
  virtual std::optional<diarization::DiarizationArtifact> try_load_locked_artifact(
      const std::filesystem::path& meeting_folder) = 0;
  virtual shell::Task<util::Result<diarization::service::ReattributeOutcome>> reattribute_from_locked_artifact(
      std::string meeting_id, diarization::DiarizationArtifact artifact, std::string step_label) = 0;
  // Stops with an error soon after `stop` is set.
  virtual shell::Task<diarization::service::RunResult> diarize_batch_meeting(
      std::string meeting_id, std::filesystem::path meeting_folder, std::vector<speech::WordTiming> words,
      diarization::ProgressSender progress, diarization::CancelFlag stop, std::string step_label) = 0;
  virtual void emit_diarization_degraded(std::string_view meeting_id, std::string_view reason) = 0;
  // Sends the attempt's end the first time only.
  virtual void finish_attempt(util::DiarizationAnalyticsAttempt& attempt,
                              const util::DiarizationTerminalOutcome& outcome) = 0;
};

// An attempt of speaker identification started for `source` with the job's attempt kind.
std::shared_ptr<util::DiarizationAnalyticsAttempt> start_diarization_attempt(util::DiarizationSource source,
                                                                             util::DiarizationAttemptKind kind);

// Over the diarization service on the shell's runtime and events, writing through `pool`.
std::shared_ptr<DiarizationCalls> service_diarization_calls(shell::Shell& shell, database::Pool pool);

}  // namespace corvane::import
