/*
 * Puts speakers on the transcript of a meeting that is already committed, so a failed
 * identification is logged and announced but returned as success. A locked artifact in the meeting
 * folder decides the path: with one, the rows are re-attributed from it; without one, the engine
 * runs in a loop that starts over after a pause. Engine progress travels through a channel to a
 * forwarder task. One analytics attempt is passed down either path and finished by the branch that
 * ends the step.
 */
#include "import/import_speakers.h"

#include <utility>

#include "config/batch_abort_flags.h"
#include "diarization/analytics.h"
#include "import/diarization_bridge.h"
#include "shell/channel_ends.h"
#include "util/log.h"

namespace corvane::import {
namespace {

constexpr std::string_view kLogTarget = "corvane::import::speakers";
constexpr std::string_view kLockedStep = "import locked reattribute";
constexpr std::string_view kColdStep = "import cold diarization";

using util::DiarizationReason;
using util::DiarizationStatus;
using util::DiarizationTerminalOutcome;

// For endings without figures: both counts stay empty, so a failed or cancelled attempt does not
// claim zero speakers.
DiarizationTerminalOutcome ended(DiarizationStatus status, DiarizationReason reason) {
  return {std::nullopt, std::nullopt, status, reason};
}

// Closes the attempt and hands the same error back, so callers can return it directly. The error
// itself decides whether the attempt counts as cancelled or failed.
util::Status end_after_failed_wait(DiarizationCalls& calls, util::DiarizationAnalyticsAttempt& attempt,
                                   util::Status failed) {
  calls.finish_attempt(attempt, is_import_cancelled_error(failed.error())
                                    ? ended(DiarizationStatus::Cancelled, DiarizationReason::Cancelled)
                                    : ended(DiarizationStatus::Failed, DiarizationReason::DiarizationFailed));
  return failed;
}

shell::Task<void> locked_path(DiarizationCalls& calls, const CommittedImport& meeting,
                              util::DiarizationAnalyticsAttempt& attempt, diarization::DiarizationArtifact artifact) {
  // Counted before the artifact is moved into the call below.
  const std::uint64_t speakers = artifact.meeting_speakers.size();
  auto step = calls.reattribute_from_locked_artifact(meeting.meeting_id, std::move(artifact), std::string(kLockedStep));
  auto outcome = co_await std::move(step);
  if (!outcome) {
    CZ_WARN("import locked-reattribute failed for {} (transcript stands unattributed): {}", meeting.meeting_id,
            outcome.error());
    calls.emit_diarization_degraded(meeting.meeting_id, IMPORT_REATTRIBUTE_FAILED);
    calls.finish_attempt(attempt, ended(DiarizationStatus::Failed, DiarizationReason::ReattributeFailed));
    co_return;
  }
  CZ_INFO("import locked-reattribute complete for {}: attributed={}/{}", meeting.meeting_id, outcome->attributed,
          outcome->total);
  // With 3 speakers in the artifact and 40 of 42 rows attributed, the attempt records 3, 40 and
  // Success; the total of 42 goes only to the log.
  calls.finish_attempt(attempt, {speakers, outcome->attributed, DiarizationStatus::Success,
                                 DiarizationReason::Completed});
}

shell::Task<util::Status> cold_attempts(const BatchRun& run, DiarizationCalls& calls, const CommittedImport& meeting,
                                        const std::vector<speech::WordTiming>& words,
                                        util::DiarizationAnalyticsAttempt& attempt,
                                        const diarization::ProgressSender& stages) {
  for (;;) {
    auto waiting = wait_after_import_commit(run, meeting);
    if (auto waited = co_await std::move(waiting); !waited) co_return end_after_failed_wait(calls, attempt, waited);

    // Each pass needs a new flag, since one set during an earlier pause would still be set and
    // stop the retry. The bridge and the engine share it.
    auto stop = diarization::make_cancel_flag();
    auto bridge = spawn_import_diarization_bridge(*run.runtime, stop);
    auto diarize = calls.diarize_batch_meeting(meeting.meeting_id, meeting.folder, words, stages, stop,
                                               std::string(kColdStep));
    auto result = co_await std::move(diarize);
    bridge.stop();
    // A finished result is accepted before the flags are looked at, so a pause or cancel that
    // arrives too late to stop the engine does not discard it.
    if (result) {
      CZ_INFO("batch diarization complete for {}: {} speakers, {} rows assigned", meeting.meeting_id,
              result->speaker_count, result->assigned_row_count);
      calls.finish_attempt(attempt, diarization::outcome_of_run(*result));
      co_return util::ok();
    }
    const std::string error = result.error().chain();
    // Cancel is tested before pause, so it wins when both are set. The flag catches a cancel whose
    // error carries a different text.
    if (error == IMPORT_CANCELLED_TEXT || bridge.cancelled->load()) {
      CZ_INFO("Import: speaker identification cancelled for {}: {}", meeting.meeting_id, error);
      calls.finish_attempt(attempt, ended(DiarizationStatus::Cancelled, DiarizationReason::Cancelled));
      auto undo = [&meeting] { return cleanup_committed_import(meeting); };
      auto cleanup = co_await run.runtime->spawn_blocking(std::move(undo));
      if (!cleanup) co_return cleanup;
      co_return util::fail(std::string(IMPORT_CANCELLED_TEXT));
    }
    // The attempt is left open here, because a later pass finishes it. The global flag is read
    // too, in case the bridge has not recorded the pause.
    if (bridge.paused->load() || config::IMPORT_PAUSED.load()) {
      CZ_INFO("Import: speaker identification paused for {}; parking before retry", meeting.meeting_id);
      continue;
    }
    CZ_WARN("diarization did not attribute speakers for {} (transcript stands unattributed): {}", meeting.meeting_id,
            error);
    calls.emit_diarization_degraded(meeting.meeting_id, IMPORT_DIARIZATION_FAILED);
    calls.finish_attempt(attempt, ended(DiarizationStatus::Failed, DiarizationReason::DiarizationFailed));
    co_return util::ok();
  }
}

}  // namespace

shell::Task<util::Status> identify_import_speakers(const BatchRun& run, DiarizationCalls& calls,
                                                   CommittedImport meeting, std::vector<speech::WordTiming> words,
                                                   util::DiarizationAttemptKind kind) {
  run.report("diarizing", 80, "Identifying speakers...");
  auto attempt = start_diarization_attempt(util::DiarizationSource::Import, kind);
  auto waiting = wait_after_import_commit(run, meeting);
  if (auto waited = co_await std::move(waiting); !waited) co_return end_after_failed_wait(calls, *attempt, waited);

  if (auto artifact = calls.try_load_locked_artifact(meeting.folder)) {
    auto locked = locked_path(calls, meeting, *attempt, std::move(*artifact));
    co_await std::move(locked);
    co_return util::ok();
  }
  auto [sender, receiver] = shell::make_channel<diarization::DiarizationStage>(DIARIZATION_STAGE_CAPACITY);
  auto forwarder = spawn_stage_forwarder(*run.runtime, std::move(receiver), run.emit);
  auto attempts = cold_attempts(run, calls, meeting, words, *attempt, sender);
  auto status = co_await std::move(attempts);
  // The sender must be closed before the join: the forwarder ends when its channel closes, and
  // would otherwise be waited for without end. Returning the status only after the join keeps
  // forwarded stages ahead of the final "complete" report.
  sender.reset();
  co_await forwarder.join();
  co_return status;
}

}  // namespace corvane::import
