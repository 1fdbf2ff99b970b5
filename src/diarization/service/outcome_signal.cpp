/*
 * Runs the batch diarization for callers that have already saved their transcript, and reports a
 * weak result as an event. The entry builds the inner task and wraps it in the guard; the inner
 * task finds the data folder, awaits the run and then judges its counts. Signalling is a side
 * effect: neither a degraded result nor a failed emit changes what the caller gets back.
 */
#include "diarization/service/outcome_signal.h"

#include "diarization/analytics.h"

namespace corvane::diarization::service {
namespace {

constexpr std::string_view kLogTarget = "corvane::diarization::service";

shell::Task<RunResult> batch_entry(shell::Shell& shell, const database::Pool& pool, std::string meeting_id,
                                   std::filesystem::path meeting_folder, CancelFlag cancel,
                                   std::vector<speech::WordTiming> words, std::optional<ProgressSender> progress,
                                   RunOptions options) {
  auto app_data = shell.app_data_dir();
  if (!app_data) co_return std::unexpected(RunError{"app data dir unavailable: " + app_data.error(), std::nullopt});
  // meeting_id is passed as a copy because the signal below still needs it after the await; the
  // other arguments are given up.
  auto run = run_batch_diarization_with_words(shell.runtime(), std::nullopt, pool, meeting_id, *app_data,
                                              std::move(meeting_folder), std::move(cancel), std::move(words),
                                              std::move(progress), false, std::move(options));
  auto outcome = co_await std::move(run);
  // A failed run sends no event; its error reaches the caller through the return value alone.
  if (outcome) {
    emit_diarization_outcome_signal(shell, meeting_id, outcome->speaker_count, outcome->rejected_embeddings,
                                    outcome->total_embeddings, outcome->artifact_exists);
  }
  co_return outcome;
}

}  // namespace

util::OrderedJson diarization_degraded_payload(std::string_view meeting_id, std::string_view reason) {
  util::OrderedJson out = util::OrderedJson::object();
  out["meetingId"] = meeting_id;
  out["reason"] = reason;
  return out;
}

void emit_diarization_degraded(shell::EventEmitter& events, std::string_view meeting_id, std::string_view reason) {
  if (auto sent = events.emit(DIARIZATION_DEGRADED_EVENT, diarization_degraded_payload(meeting_id, reason)); !sent) {
    CZ_WARN("failed to emit diarization-degraded for {}: {}", meeting_id, sent.error());
  }
}

void emit_diarization_outcome_signal(shell::EventEmitter& events, std::string_view meeting_id,
                                     std::uint64_t speaker_count, std::uint64_t rejected_embeddings,
                                     std::uint64_t total_embeddings, bool artifact_exists) {
  // The reason is worked out from the counts and the artifact flag, so a run that returned
  // successfully can still be reported as degraded.
  auto reason = degraded_reason(speaker_count, rejected_embeddings, total_embeddings, artifact_exists);
  if (!reason) return;
  CZ_WARN("diarization for {} degraded: {} ({} speakers; {} of {} embeddings rejected)", meeting_id, util::to_text(*reason),
          speaker_count, rejected_embeddings, total_embeddings);
  emit_diarization_degraded(events, meeting_id, util::to_text(*reason));
}

void log_panicked_step(std::string_view step_name, std::string_view meeting_id) {
  CZ_WARN("diarization step '{}' panicked for {} after transcript save; leaving transcript unattributed", step_name,
          meeting_id);
}

shell::Task<RunResult> diarize_batch_meeting_blocking_with_cancellation(
    shell::Shell& shell, const database::Pool& pool, std::string meeting_id, std::filesystem::path meeting_folder,
    CancelFlag cancel, std::vector<speech::WordTiming> words, std::optional<ProgressSender> progress,
    std::string step_name, RunOptions options) {
  // This is a plain function that returns the guard's task. The step must take its copy of
  // meeting_id before the next statement moves it, or the run would get an emptied id. A missing
  // data folder is an ordinary error of the step and passes the guard unchanged.
  auto step = batch_entry(shell, pool, meeting_id, std::move(meeting_folder), std::move(cancel), std::move(words),
                          std::move(progress), std::move(options));
  return run_nonfatal_diarization_step(std::move(meeting_id), std::move(step_name), std::move(step));
}

}  // namespace corvane::diarization::service
