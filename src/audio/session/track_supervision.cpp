/*
 * Decides whether a failing track gets another restart and tells the interface about it.
 * TrackSupervisor::on_failure asks its RestartBudget for admission and returns a TrackStatus,
 * which to_json shapes for the event. handle_runtime_error works later, from a finished
 * ErrorOutcome, and only picks the events and background work that follow from it. Failed is final
 * here: neither supervisor method leaves that state.
 */
#include "audio/session/track_supervision.h"

#include <algorithm>

#include "audio/session/notices.h"
#include "util/log.h"

namespace corvane::audio::session {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::session::track";
}  // namespace

std::string_view track_status_state_text(TrackStatusState state) {
  switch (state) {
    case TrackStatusState::Restarting: return "restarting";
    case TrackStatusState::Recovered: return "recovered";
    case TrackStatusState::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, which then reads as failed.
  return "failed";
}

util::OrderedJson to_json(const TrackStatus& status) {
  util::OrderedJson out = util::OrderedJson::object();
  out["track"] = std::string(track_text(status.track));
  out["state"] = std::string(track_status_state_text(status.state));
  out["reason"] = status.reason;
  // The key is written even without a gap, so a reader finds null rather than a missing field.
  out["gap_ms"] = status.gap_ms ? util::OrderedJson(*status.gap_ms) : util::OrderedJson(nullptr);
  return out;
}

std::chrono::milliseconds restart_backoff(std::uint32_t attempt) {
  // Attempts 0 and 1 both give exponent 0, which avoids unsigned wrap-around at 0. The cap of 16
  // keeps the shift small for huge attempts. Attempt 3 gives 500 ms x 4 = 2000 ms; attempt 6 would
  // give 16000 ms and is cut to 8000 ms below.
  std::uint32_t exponent = std::min<std::uint32_t>(attempt > 0 ? attempt - 1 : 0, 16);
  auto backoff = RESTART_BACKOFF_BASE * (std::int64_t{1} << exponent);
  return std::min(backoff, RESTART_BACKOFF_MAX);
}

// Entries are appended in call order, so the oldest sits in front and the loop can stop at the
// first one still inside the window.
std::optional<AdmittedRestart> RestartBudget::admit(std::chrono::steady_clock::time_point now) {
  while (!admitted_.empty()) {
    // A front entry later than now counts as age zero and is kept, rather than producing a
    // negative age.
    auto age = now > admitted_.front() ? now - admitted_.front() : std::chrono::steady_clock::duration::zero();
    // The age is cut to whole seconds: 599.9 s counts as 599 and stays, exactly 600 s is dropped.
    if (std::chrono::duration_cast<std::chrono::seconds>(age) < RESTART_WINDOW) break;
    admitted_.pop_front();
  }
  if (admitted_.size() >= RESTART_BUDGET) return std::nullopt;
  admitted_.push_back(now);
  // The attempt is the number of restarts in the window, this one included, not a lifetime count.
  // With two still remembered the new one is attempt 3; once older ones expire, the number and the
  // back-off fall again.
  auto attempt = static_cast<std::uint32_t>(admitted_.size());
  return AdmittedRestart{attempt, restart_backoff(attempt)};
}

std::optional<TrackStatus> TrackSupervisor::on_failure(AudioError error, std::chrono::steady_clock::time_point now) {
  // Further errors of a failed track yield no status and use no budget.
  if (state == SupervisorState::Failed) return std::nullopt;
  std::optional<AdmittedRestart> admitted;
  // The two fatal errors skip the budget and leave admitted empty, so they take the same failure
  // path as a spent budget.
  if (error != AudioError::PermissionDenied && error != AudioError::StreamOpenTimedOut) admitted = budget.admit(now);
  // Starts out as Failed; only an admitted restart changes the state further down, while the
  // reason stays the error's debug name.
  TrackStatus status{track, TrackStatusState::Failed, std::string(debug_name(error)), std::nullopt};
  if (!admitted) {
    CZ_ERROR("[TRACK] {} failed reason={}", track_text(track), debug_name(error));
    state = SupervisorState::Failed;
    restart_pending = false;
    return status;
  }
  CZ_WARN("[TRACK] {} restart {}/{} backoff={}ms reason={}", track_text(track), admitted->attempt, RESTART_BUDGET,
          admitted->backoff.count(), debug_name(error));
  state = SupervisorState::Restarting;
  attempt = admitted->attempt;
  restart_pending = true;
  status.state = TrackStatusState::Restarting;
  return status;
}

std::optional<TrackStatus> TrackSupervisor::fail_unopened() {
  if (state == SupervisorState::Failed) return std::nullopt;
  CZ_ERROR("[TRACK] {} failed reason=open_failed (its stream did not open at Start)", track_text(track));
  state = SupervisorState::Failed;
  restart_pending = false;
  return TrackStatus{track, TrackStatusState::Failed, "open_failed", std::nullopt};
}

// The code is tested before the error, so a lost pipeline or two failed tracks keep their own
// sentence even when the error is ProcessingFailed.
std::string notice_reason(std::string_view code, AudioError error) {
  if (code == "pipeline_lost") return "Audio processing stopped. Saving what was captured.";
  if (code == "both_tracks_failed") return "Microphone and system audio both stopped. Saving what was captured.";
  if (error == AudioError::ProcessingFailed) return "Audio processing failed. Stop and check what was saved.";
  return fmt::format("{}. Recording continues.", user_text(error));
}

void emit_track_status(shell::EventEmitter& emitter, const TrackStatus& status) {
  constexpr std::string_view EVENT = "recording-track-status";
  if (auto sent = emitter.emit(EVENT, to_json(status)); !sent) {
    CZ_WARN("[TRACK] {} event emit failed: {}", EVENT, sent.error());
  }
}

void handle_runtime_error(shell::EventEmitter& emitter, const RuntimeErrorServices& services, AudioError error,
                          const ErrorOutcome& outcome) {
  auto emit_runtime_error = [&] {
    if (outcome.first_error) (void)emitter.emit(RUNTIME_ERROR_EVENT, util::OrderedJson(std::string(user_text(error))));
  };
  auto raise = [&](std::string_view code, NoticeSeverity severity) {
    emit_recording_notice(emitter, RecordingNotice{code, severity, std::nullopt, notice_reason(code, error), std::nullopt});
  };
  auto stop = [&] {
    if (services.auto_stop) services.auto_stop();
  };

  // No track together with a stop means the whole pipeline is gone. This case returns early, so no
  // restart is considered.
  if (!outcome.track && outcome.stop_recording) {
    emit_runtime_error();
    raise("pipeline_lost", NoticeSeverity::Error);
    stop();
    return;
  }
  // Stays empty when a single track fails and the recording goes on: no notice is raised then,
  // only the runtime error if it is the track's first.
  std::optional<std::string_view> code;
  if (outcome.stop_recording) {
    code = "both_tracks_failed";
  } else if (!outcome.track) {
    code = "session_audio_error";
  }
  const bool restart =
      outcome.track && outcome.status && outcome.status->state == TrackStatusState::Restarting;
  emit_runtime_error();
  if (restart && services.restart_track) services.restart_track(*outcome.track);
  if (code) raise(*code, outcome.stop_recording ? NoticeSeverity::Error : NoticeSeverity::Warn);
  // The stop comes last, so the error event and the notice are emitted before it is started.
  if (outcome.stop_recording) stop();
}

}  // namespace corvane::audio::session
