// The stop facade: every stop of a recording, whoever asks, goes through `StopFacade::stop`. It tells the
// interface that a stop began ("recording-stop-initiated", except for stops from the main window, the sidebar
// and deep links), asks the session owner whether a stop may run, runs the stop sequence when it may, reports a
// refusal ("recording-stop-noop") or a failure ("recording-stop-failed" with whether capture is still live) and
// returns a `StopOutcome`. Of two stops at once the owner admits one; the other is a NoOp (AlreadyStopping) that
// emits nothing, since the running stop reports itself. A stop while a start call is running, also one still
// waiting to submit Start (the owner's start-call mark), is a NoOp (StartInProgress).
//
// The stop sequence itself, the analytics of a no-op stop, the tray refresh, the recording-stopped notification,
// what ends with a recording (the pill) and the 50 ms wait before the completion event come through `StopServices`; the process-wide facade
// (`stop_facade()`) reads the services its owners install with `install_stop_services`. Until the stop sequence
// is installed, `stop_when_not_recording` stands in: it ends a stop that finds no live capture, and refuses one
// that does.
//
// `StopRelease` is the guard the stop sequence holds from its start: dropping it submits StopFinished, so the
// owner leaves Stopping (for 15 s of Settling) however the sequence ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/session/origin.h"
#include "audio/session/session_owner.h"
#include "audio/session/stop/stop_phase.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::audio::session {

enum class NoOpReason : std::uint8_t { AlreadyStopping = 0, NotRecording = 1, StartInProgress = 2 };
std::string_view no_op_reason_text(NoOpReason reason);  // "already_stopping", "not_recording", "start_in_progress"

struct StopOutcome {
  enum class Kind { Stopped, NoOp } kind = Kind::Stopped;
  NoOpReason reason = NoOpReason::NotRecording;  // NoOp only
  static StopOutcome stopped() { return {}; }
  static StopOutcome no_op(NoOpReason reason) { return {Kind::NoOp, reason}; }
  bool operator==(const StopOutcome&) const = default;
};
// {"outcome":"stopped"} or {"outcome":"no_op","reason":...}
util::OrderedJson to_json(const StopOutcome& outcome);

struct StopRecordingOptions {
  std::optional<std::string> event_name;         // emitted after a successful stop
  std::optional<util::OrderedJson> event_payload;  // true when absent
  bool focus_main_window = false;
};

// The completion options of the tray, shortcut, detection and gateway stops.
StopRecordingOptions completion_options(bool focus_main_window);

class StopRelease {
 public:
  explicit StopRelease(SessionOwner& owner) : owner_(&owner) {}
  StopRelease(StopRelease&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  StopRelease& operator=(StopRelease&&) = delete;
  StopRelease(const StopRelease&) = delete;
  ~StopRelease() { release(); }
  // Submits StopFinished now (once).
  void release();

 private:
  SessionOwner* owner_;
};

struct StopServices {
  // The stop sequence: stops, saves and releases the recording, given the facade's save path.
  std::function<shell::Task<util::Result<StopOutcome>>(shell::Shell&, std::filesystem::path save_path)> stop_sequence;
  // Records the analytics event of a stop that did nothing ("already_stopping", "start_in_progress",
  // "not_recording"), in the background.
  std::function<void(std::string_view reason)> track_noop_stop;
  std::function<void(shell::Shell&)> update_tray_menu;
  std::function<shell::Task<util::Status>(shell::Shell&)> show_recording_stopped_notification;
  // Runs after every stop that leaves no recording behind (Stopped, NoOp NotRecording, or a failure with capture
  // no longer live), whoever asked for it: what lives only while a recording does (the pill) goes with it, also
  // when no page is there to take it away. Unset: nothing.
  std::function<shell::Task<void>(shell::Shell&)> recording_ended;
  // The wait before the completion event (default: a timer).
  std::function<shell::Task<void>(std::chrono::milliseconds)> wait;
  std::function<std::chrono::system_clock::time_point()> wall_now;
  std::function<Instant()> steady_now;
};

inline constexpr std::chrono::milliseconds COMPLETION_EVENT_DELAY{50};

class StopFacade {
 public:
  StopFacade(SessionOwner& owner, StopServices services, stop_phase::StopPhases& phases = stop_phase::marks());

  shell::Task<util::Result<StopOutcome>> stop(shell::Shell& shell, Origin origin, StopRecordingOptions options);
  // The stop meeting detection asked for while the recording was starting.
  shell::Task<void> reissue_auto_stop(shell::Shell& shell);
  // The interface command stop_recording (the save path argument is not used).
  shell::Task<util::Result<util::OrderedJson>> stop_recording_command(shell::Shell& shell);

  SessionOwner& owner() const { return owner_; }
  const StopServices& services() const { return services_; }

 private:
  shell::Task<util::Result<StopOutcome>> stop_body(shell::Shell& shell, Origin origin,
                                                   const StopRecordingOptions& options);
  std::filesystem::path save_path(shell::Shell& shell) const;
  Instant steady_now() const;
  // The recording_ended service, when installed.
  shell::Task<void> ended(shell::Shell& shell);

  SessionOwner& owner_;
  StopServices services_;
  stop_phase::StopPhases& phases_;
};

// The stand-in stop sequence: without live capture it logs "Recording was not active", clears the detection
// origin, records the no-op, releases the guard and answers NoOp (NotRecording); with live capture it fails.
shell::Task<util::Result<StopOutcome>> stop_when_not_recording(SessionOwner& owner, StopRelease release,
                                                               const std::function<void(std::string_view)>& track_noop_stop);

// The process-wide facade on the process-wide owner, with the installed services.
void install_stop_services(StopServices services);
std::shared_ptr<StopFacade> stop_facade();

// The interface command stop_recording on the process-wide facade (task mode, area 6).
shell::CommandEntry stop_recording_command();

}  // namespace corvane::audio::session
