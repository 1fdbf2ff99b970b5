/*
 * Gives the rewritten transcript its speakers, either from a stored artifact or by running
 * diarization again. run_speaker_identification_step checks the gate, opens an analytics attempt,
 * waits out a pause and then picks locked_path or cold_path. cold_path owns the progress channel,
 * while cold_attempts loops until the diarization succeeds, fails or is cancelled. The
 * process-wide cancel and pause flags decide how a failed diarization is read. Where the step
 * itself fails, hand labels are restored first, then the attempt is finished and the error
 * returned.
 */
#include "retranscription/speaker_step.h"

#include <atomic>
#include <utility>

#include "config/batch_abort_flags.h"
#include "diarization/analytics.h"
#include "finalize/analytics_events.h"
#include "import/diarization_bridge.h"
#include "shell/channel_ends.h"
#include "util/log.h"

namespace corvane::retranscription {
namespace {

constexpr std::string_view kLogTarget = "corvane::retranscription::speaker_step";

using util::DiarizationReason;
using util::DiarizationStatus;
using util::DiarizationTerminalOutcome;

constexpr std::string_view kLockedStep = "retranscription locked reattribute";
constexpr std::string_view kColdStep = "retranscription cold diarization";

// An end without a speaker count or an attributed count, for exits that have no result to count.
DiarizationTerminalOutcome ended(DiarizationStatus status, DiarizationReason reason) {
  return {std::nullopt, std::nullopt, status, reason};
}

shell::Task<void> restore_before_terminal(SpeakerStepContext ctx, std::string meeting_id, std::string context,
                                          bool gate) {
  // The closure refers to this coroutine's own parameters, so the blocking work has to be awaited
  // here; letting it outlive the frame would leave those references dangling.
  auto work = [&ctx, &meeting_id, &context, gate] {
    restore_retranscription_hand_labels_before_terminal(meeting_id, context, ctx.pool, ctx.snapshot, gate);
  };
  co_await ctx.run.runtime->spawn_blocking(std::move(work));
}

// A failed wait: labels restored and the notice sent inside the wait; the attempt ends cancelled or failed.
util::Status end_after_failed_wait(SpeakerStepContext ctx, util::DiarizationAnalyticsAttempt& attempt,
                                   util::Status failed) {
  // The error text is the one thing that tells a cancel from another failed wait, so it must match
  // the constant exactly. `failed` must hold an error.
  const bool cancelled = failed.error() == RETRANSCRIPTION_CANCELLED_TEXT;
  ctx.calls.finish_attempt(attempt, cancelled ? ended(DiarizationStatus::Cancelled, DiarizationReason::Cancelled)
                                              : ended(DiarizationStatus::Failed, DiarizationReason::DiarizationFailed));
  return failed;
}

shell::Task<void> locked_path(SpeakerStepContext ctx, const SpeakerStepInput& input,
                              util::DiarizationAnalyticsAttempt& attempt, diarization::DiarizationArtifact artifact) {
  CZ_INFO("[LOCKED_ARTIFACT] locked artifact hit for meeting {}; re-attributing from artifact (no engine re-run)",
          input.meeting_id);
  // Counted before the artifact is moved into the call below; afterwards its speaker list can no
  // longer be relied on.
  const std::uint64_t speakers = artifact.meeting_speakers.size();
  auto step = ctx.calls.reattribute_from_locked_artifact(input.meeting_id, std::move(artifact), std::string(kLockedStep));
  auto outcome = co_await std::move(step);
  // The failure is reported through the notice and the attempt and is not returned, so the caller
  // goes on as after a success.
  if (!outcome) {
    CZ_WARN("[LOCKED_ARTIFACT] artifact re-attribute failed ({}); transcript left unattributed", outcome.error());
    ctx.calls.emit_diarization_degraded(input.meeting_id, REATTRIBUTE_FAILED);
    ctx.calls.finish_attempt(attempt, ended(DiarizationStatus::Failed, DiarizationReason::ReattributeFailed));
    co_return;
  }
  DiarizationTerminalOutcome end{speakers, outcome->attributed, DiarizationStatus::Success,
                                 DiarizationReason::Completed};
  // A re-attribution that worked on an artifact without speakers is recorded as degraded, with
  // both counts kept; no degraded notice is sent for it.
  if (speakers == 0) {
    end.status = DiarizationStatus::Degraded;
    end.reason = DiarizationReason::NoSpeakersFound;
  }
  ctx.calls.finish_attempt(attempt, end);
}

// The cold path from its wait on, again after every pause; the forwarder and its channel belong to the caller.
shell::Task<util::Status> cold_attempts(SpeakerStepContext ctx, const SpeakerStepInput& input,
                                        util::DiarizationAnalyticsAttempt& attempt,
                                        const diarization::ProgressSender& stages) {
  std::string label(COLD_PREFLIGHT_WAIT);
  for (;;) {
    auto waiting = wait_while_paused_or_restore_hand_labels(ctx, input.meeting_id, label, input.diarization_gate);
    if (auto waited = co_await std::move(waiting); !waited) co_return end_after_failed_wait(ctx, attempt, waited);

    // Each pass needs its own stop flag: one already raised by a pause would stop the retried
    // diarization too.
    auto stop = diarization::make_cancel_flag();
    auto bridge = import::spawn_retranscription_diarization_bridge(*ctx.run.runtime, stop);
    // The words are copied, not moved out of the input, because a retry after a pause has to pass
    // them again.
    std::vector<speech::WordTiming> words = input.span_run ? std::vector<speech::WordTiming>() : input.words;
    auto diarize = ctx.calls.diarize_batch_meeting(input.meeting_id, input.meeting_folder, std::move(words), stages,
                                                   stop, std::string(kColdStep));
    auto result = co_await std::move(diarize);
    bridge.stop();
    // Either source is enough, the bridge's flag or the job's current one. Both pairs are read
    // after the bridge has been stopped.
    const bool cancelled = bridge.cancelled->load() || config::RETRANSCRIPTION_CANCELLED.load();
    const bool paused = bridge.paused->load() || config::RETRANSCRIPTION_PAUSED.load();

    // A finished result wins over a cancel or pause that arrived meanwhile: the attempt is
    // completed and the step answers ok.
    if (result) {
      CZ_INFO("batch diarization complete for {}: {} speakers, {} rows assigned", input.meeting_id,
              result->speaker_count, result->assigned_row_count);
      ctx.calls.finish_attempt(attempt, diarization::outcome_of_run(*result));
      co_return util::ok();
    }
    const std::string error = result.error().chain();
    // Cancel is tested before pause, so with both set the step ends instead of parking for a
    // retry.
    if (cancelled) {
      CZ_WARN("Retranscription: speaker identification cancelled for {}: {}", input.meeting_id, error);
      // The labels are back in place before the notice goes out and before the attempt is
      // finished.
      auto restore = restore_before_terminal(ctx, input.meeting_id, std::string(CANCELLATION_CONTEXT),
                                             input.diarization_gate);
      co_await std::move(restore);
      ctx.calls.emit_diarization_degraded(input.meeting_id, RETRANSCRIPTION_DIARIZATION_CANCELLED);
      ctx.calls.finish_attempt(attempt, ended(DiarizationStatus::Cancelled, DiarizationReason::Cancelled));
      co_return util::fail(std::string(RETRANSCRIPTION_CANCELLED_TEXT));
    }
    if (paused) {
      CZ_INFO("Retranscription: speaker identification paused for {}; parking before retry", input.meeting_id);
      // The attempt stays open while parked, and the retry continues the same one. If the wait
      // fails, the helper has already restored the labels and sent its notice, so only the attempt
      // is left to finish.
      auto parked = wait_while_paused_or_restore_hand_labels(ctx, input.meeting_id, std::string(PAUSE_WAIT),
                                                             input.diarization_gate);
      if (auto resumed = co_await std::move(parked); !resumed) co_return end_after_failed_wait(ctx, attempt, resumed);
      label = std::string(COLD_PREFLIGHT_WAIT);
      continue;
    }
    // Neither cancelled nor paused, so the engine itself failed. The step still answers ok, and
    // hand labels are not restored here because the run goes on.
    CZ_WARN("diarization did not attribute speakers for {} (transcript stands unattributed): {}", input.meeting_id,
            error);
    ctx.calls.emit_diarization_degraded(input.meeting_id, DIARIZATION_FAILED);
    ctx.calls.finish_attempt(attempt, ended(DiarizationStatus::Failed, DiarizationReason::DiarizationFailed));
    co_return util::ok();
  }
}

shell::Task<util::Status> cold_path(SpeakerStepContext ctx, const SpeakerStepInput& input,
                                    util::DiarizationAnalyticsAttempt& attempt) {
  auto [sender, receiver] = shell::make_channel<diarization::DiarizationStage>(import::DIARIZATION_STAGE_CAPACITY);
  auto forwarder = import::spawn_stage_forwarder(*ctx.run.runtime, std::move(receiver), ctx.run.emit);
  auto attempts = cold_attempts(ctx, input, attempt, sender);
  auto status = co_await std::move(attempts);
  // The sender is dropped once no further pass can use it, which closes this end of the channel.
  // Joining the forwarder first would mean waiting for stages while the channel is still held open
  // here.
  sender.reset();
  co_await forwarder.join();
  co_return status;
}

}  // namespace

std::optional<std::string_view> post_save_diarization_degraded_reason(std::string_view error) {
  if (error == RETRANSCRIPTION_CANCELLED_TEXT) return RETRANSCRIPTION_DIARIZATION_CANCELLED;
  return std::nullopt;
}

void track_speaker_edits_reset(std::uint64_t reset_count) {
  // A count of 0 yields no properties, and then no event is tracked.
  if (auto properties = util::speaker_edits_reset_properties(reset_count)) {
    finalize::track_event_best_effort(std::string(util::SPEAKER_EDITS_RESET_EVENT), *properties);
  }
}

shell::Task<util::Status> wait_while_paused_or_restore_hand_labels(SpeakerStepContext ctx, std::string meeting_id,
                                                                   std::string step_label, bool diarization_gate) {
  auto waiting = ctx.run.wait();
  auto waited = co_await std::move(waiting);
  if (waited) co_return waited;
  auto restore = restore_before_terminal(ctx, meeting_id, step_label, diarization_gate);
  co_await std::move(restore);
  // The notice depends on the error, the restore does not: "Retranscription cancelled" gives both,
  // while a wait that failed for another reason restores the labels silently.
  if (auto reason = post_save_diarization_degraded_reason(waited.error())) {
    ctx.calls.emit_diarization_degraded(meeting_id, *reason);
  }
  co_return waited;
}

shell::Task<util::Status> run_speaker_identification_step(SpeakerStepContext ctx, SpeakerStepInput input) {
  // Checked before the attempt is started, so a disabled step leaves neither an attempt nor a
  // progress report behind.
  if (!input.diarization_gate) {
    CZ_INFO("Retranscription: speaker diarization disabled by effective gate; skipping speaker identification for {}",
            input.meeting_id);
    co_return util::ok();
  }
  // From here on each return path has to finish this attempt exactly once, either through
  // end_after_failed_wait or inside the chosen path.
  auto attempt = import::start_diarization_attempt(util::DiarizationSource::Retranscription, input.attempt_kind);
  ctx.run.report("diarizing", 80, "Identifying speakers...");
  auto preflight = wait_while_paused_or_restore_hand_labels(ctx, input.meeting_id, std::string(PREFLIGHT_WAIT),
                                                            input.diarization_gate);
  if (auto waited = co_await std::move(preflight); !waited) co_return end_after_failed_wait(ctx, *attempt, waited);

  // Looked up after the pause wait, so the choice of path rests on the folder as it is when the
  // job resumes.
  if (auto artifact = ctx.calls.try_load_locked_artifact(input.meeting_folder)) {
    auto locked = locked_path(ctx, input, *attempt, std::move(*artifact));
    co_await std::move(locked);
    co_return util::ok();
  }
  // The path borrows `input` and the attempt by reference; both live in this coroutine's frame,
  // which lasts until the await below is done.
  auto cold = cold_path(ctx, input, *attempt);
  co_return co_await std::move(cold);
}

}  // namespace corvane::retranscription
