// Track supervision: what happens when one of a recording's two tracks (microphone, system audio) fails. Each
// track has a `TrackSupervisor` that admits at most five restarts in any 600 s (back-off 0.5, 1, 2, 4, 8 s) and
// fails the track at once on PermissionDenied or StreamOpenTimedOut; its `TrackStatus` is what the interface
// hears ("recording-track-status"). `handle_runtime_error` turns an error reported by the recording state into
// the interface event "recording-runtime-error", a notice, a track restart or the automatic stop.
//
// The supervisors run under the recording state's supervisors lock (the recording state owns the pair). The
// restart itself and the automatic stop are background work of other units, reached through
// `RuntimeErrorServices`; `handle_runtime_error` only starts them and never blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "audio/session/audio_error.h"
#include "shell/shell.h"
#include "util/json.h"

namespace corvane::audio::session {

// The recording's error event while it runs: its payload is the text the interface shows.
inline constexpr std::string_view RUNTIME_ERROR_EVENT = "recording-runtime-error";

enum class TrackStatusState : std::uint8_t { Restarting = 0, Recovered = 1, Failed = 2 };
std::string_view track_status_state_text(TrackStatusState state);  // "restarting", "recovered", "failed"

struct TrackStatus {
  Track track = Track::Mic;
  TrackStatusState state = TrackStatusState::Restarting;
  std::string reason;  // error debug name, "open_failed", "recovered" or "resumed"
  std::optional<std::uint64_t> gap_ms;
  bool operator==(const TrackStatus&) const = default;
};
// {"track","state","reason","gap_ms"} (gap_ms null when absent).
util::OrderedJson to_json(const TrackStatus& status);

inline constexpr std::size_t RESTART_BUDGET = 5;
inline constexpr std::chrono::seconds RESTART_WINDOW{600};
inline constexpr std::chrono::milliseconds RESTART_BACKOFF_BASE{500};
inline constexpr std::chrono::milliseconds RESTART_BACKOFF_MAX{8000};

// min(0.5 s x 2^(attempt - 1), 8 s).
std::chrono::milliseconds restart_backoff(std::uint32_t attempt);

struct AdmittedRestart {
  std::uint32_t attempt = 0;  // 1 to 5
  std::chrono::milliseconds backoff{0};
  bool operator==(const AdmittedRestart&) const = default;
};

class RestartBudget {
 public:
  // Forgets restarts 600 s old or more; refuses when five remain; else records `now`.
  std::optional<AdmittedRestart> admit(std::chrono::steady_clock::time_point now);
  std::size_t size() const { return admitted_.size(); }
  void clear() { admitted_.clear(); }

 private:
  std::deque<std::chrono::steady_clock::time_point> admitted_;
};

enum class SupervisorState : std::uint32_t { Healthy = 0, Restarting = 1, Failed = 2 };

struct TrackSupervisor {
  explicit TrackSupervisor(Track t) : track(t) {}

  RestartBudget budget;
  SupervisorState state = SupervisorState::Healthy;
  std::uint32_t attempt = 0;
  Track track;
  bool restart_pending = false;  // admitted, its reopen not begun yet
  bool error_reported = false;   // an error of this track reached the error callback before
  std::optional<AudioError> deferred_error;  // the strongest error that came while the computer slept

  // None for a failed track; otherwise restarting (admitted) or failed (fatal or budget spent).
  std::optional<TrackStatus> on_failure(AudioError error, std::chrono::steady_clock::time_point now);
  // The track's stream never opened at start: failed with "open_failed" (none when already failed).
  std::optional<TrackStatus> fail_unopened();
};

struct TrackSupervisors {
  TrackSupervisor mic{Track::Mic};
  TrackSupervisor system{Track::System};
  TrackSupervisor& of(Track track) { return track == Track::Mic ? mic : system; }
};

// What the recording state hands the error callback with the error.
struct ErrorOutcome {
  std::optional<TrackStatus> status;
  bool stop_recording = false;  // the recording is being stopped because of this error
  bool first_error = false;     // the first report of this track (or of this kind, without a track)
  std::optional<Track> track;   // none for session and pipeline errors
};

// "pipeline_lost", "both_tracks_failed" and the session-error sentence of an error.
std::string notice_reason(std::string_view code, AudioError error);

// The background work `handle_runtime_error` starts. Unset services are skipped.
struct RuntimeErrorServices {
  // Reopens the track after its back-off (the track-restart service).
  std::function<void(Track)> restart_track;
  // Stops the recording with origin FatalError (the stop facade, as a background task).
  std::function<void()> auto_stop;
};

// Emits "recording-track-status"; a failed emit is logged.
void emit_track_status(shell::EventEmitter& emitter, const TrackStatus& status);

void handle_runtime_error(shell::EventEmitter& emitter, const RuntimeErrorServices& services, AudioError error,
                          const ErrorOutcome& outcome);

}  // namespace corvane::audio::session
