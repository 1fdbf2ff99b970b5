// The "diarization-degraded" event, which tells the interface that a diarization finished without a usable
// speaker result, and the guard under which import and retranscription run their diarization steps.
//
// diarization_degraded_payload: {"meetingId", "reason"} in that order.
// emit_diarization_degraded: emits the event; an emit failure is the warning "failed to emit diarization-degraded
//   for {}: {}" and is otherwise ignored.
// emit_diarization_outcome_signal: for a finished run, the degraded reason of analytics.h (none: nothing); with a
//   reason, the warning "diarization for {} degraded: {} ({} speakers; {} of {} embeddings rejected)" and the
//   event.
// run_nonfatal_diarization_step: awaits one step; its own result comes back unchanged, an exception escaping it
//   becomes the error "diarization step '{}' panicked after transcript save" after the warning "diarization step
//   '{}' panicked for {} after transcript save; leaving transcript unattributed". Callers have stored their
//   transcript already and go on whatever comes back.
// diarize_batch_meeting_blocking_with_cancellation: the batch run of import and retranscription (no forced count,
//   not pausable, the caller's words, progress and cancel flag) under that guard, with the outcome signal on
//   success; "app data dir unavailable: {}" when the shell cannot name its data folder.
//
// Any thread; the entry is asynchronous on the shell's runtime.
#pragma once

#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/service/batch_run.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/log.h"

namespace corvane::diarization::service {

inline constexpr std::string_view DIARIZATION_DEGRADED_EVENT = "diarization-degraded";

util::OrderedJson diarization_degraded_payload(std::string_view meeting_id, std::string_view reason);
void emit_diarization_degraded(shell::EventEmitter& events, std::string_view meeting_id, std::string_view reason);
void emit_diarization_outcome_signal(shell::EventEmitter& events, std::string_view meeting_id,
                                     std::uint64_t speaker_count, std::uint64_t rejected_embeddings,
                                     std::uint64_t total_embeddings, bool artifact_exists);

// The error a step's failure type is built from.
inline std::string nonfatal_error(std::string text, std::string*) { return text; }
inline RunError nonfatal_error(std::string text, RunError*) { return RunError{std::move(text), std::nullopt}; }

void log_panicked_step(std::string_view step_name, std::string_view meeting_id);

template <class T, class E>
shell::Task<std::expected<T, E>> run_nonfatal_diarization_step(std::string meeting_id, std::string step_name,
                                                               shell::Task<std::expected<T, E>> step) {
  try {
    co_return co_await std::move(step);
  } catch (...) {
  }
  log_panicked_step(step_name, meeting_id);
  co_return std::unexpected(
      nonfatal_error(fmt::format("diarization step '{}' panicked after transcript save", step_name),
                     static_cast<E*>(nullptr)));
}

shell::Task<RunResult> diarize_batch_meeting_blocking_with_cancellation(
    shell::Shell& shell, const database::Pool& pool, std::string meeting_id, std::filesystem::path meeting_folder,
    CancelFlag cancel, std::vector<speech::WordTiming> words, std::optional<ProgressSender> progress,
    std::string step_name, RunOptions options = {});

}  // namespace corvane::diarization::service
