// The stop road: `StopRoad::stop_recording` is the one stop sequence of a recording, the body the stop facade
// runs once the session owner admitted a stop. Its order keeps every transcript chunk: capture off first (the
// manager's streams, the pipeline's flush and exit), the live diarization seal, the drain of the live
// transcription (bounded by max(600 s, 30 s per queued chunk), ended early by `end_transcription_drain`), and
// only then the model unload, the metrics, the save of the meeting folder (bounded by 300 s), the stop-save
// notice, the transcript gap, the closing events, the wait for the transcript-file writes still queued by the
// "transcript-update" listener (at most 30 s), the meeting row and the release of the session. Each step marks
// its stop phase (stop_phase.h); the facade marks the last.
//
// No step fails the stop: failures are logged and the sequence carries on; the answer is Stopped, or NoOp
// (NotRecording) when no capture was live. A drain that times out or is ended by the user aborts the
// transcription task (so that it cannot feed the next recording), counts the chunks left, records the gap and
// (on a time-out) tells the interface. The model unload awaits the engine's own unload, which waits for an
// inference still running; without a settings snapshot the provider is read from the configuration, at most 30 s.
// A save past its limit is abandoned (`StopRoadServices::abandon_save`). The meeting row is finalised with the live
// transcript as well as the folder's file, so a full disk keeps no shown segment out of the database; a save that
// failed for want of space, and transcript files left behind the rows, are held and retried (held_finish.h).
// After a force quit (util/force_quit.h) the stop does not wait for transcription: the live worker is aborted
// before capture stops (the last chunk is not transcribed), the drain ends at once (the chunks left count as ended
// by the user) and the model unload, which waits for an inference still running, is left to the exit. After a quit
// signal (transcription_drain.h) the drain gives live transcription QUIT_DRAIN_LIMIT, then ends as one ended by
// the user, and the model unload is left to the exit as well. The chunks a transcript gap counts are those the
// pipeline handed over (noted as it sends them), so speech the worker never took is counted too.
// A quit's stop before anything was captured (no audio reached the saver, no part in the folder, no segment) keeps
// no meeting: its database step removes the row and the folder, as an exit before the stop would have left none.
//
// Concurrency: one task on the shell's runtime; blocking steps (stream shutdown, the save, the database) run on
// the blocking pool and the task awaits them. Every wait takes the injected timer (`StopRoadServices::wait`),
// which answers whether the time elapsed or was cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recording/transcript_files.h"
#include "audio/session/notices.h"
#include "audio/session/session_owner.h"
#include "audio/session/stop/stop_facade.h"
#include "audio/session/stop/stop_phase.h"
#include "audio/session/transcription_drain.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::audio::session {

inline constexpr std::chrono::seconds DRAIN_MIN_LIMIT{600};
inline constexpr std::chrono::seconds DRAIN_PER_CHUNK{30};
inline constexpr std::chrono::seconds SAVE_LIMIT{300};
inline constexpr std::chrono::milliseconds DRAIN_TICK{500};
inline constexpr std::chrono::seconds CONFIG_READ_LIMIT{30};
// How long the finalisation waits for the transcript writes still queued by the "transcript-update" listener.
inline constexpr std::chrono::milliseconds TRANSCRIPT_WRITES_LIMIT{30'000};
// How often a meeting held after a full disk tries its save and its transcript files again.
inline constexpr std::chrono::milliseconds HELD_RETRY_INTERVAL{5'000};

// 30 s per queued chunk, at least 600 s.
std::chrono::seconds drain_limit(std::uint64_t queued);
// "Transcription processing timed out after {limit / 60} minutes. Please check system resources and try again."
std::string drain_timeout_message(std::chrono::seconds limit);
// {"stage","message","progress"}
util::OrderedJson shutdown_progress(std::string_view stage, std::string_view message, int progress);

// One speech engine as the unload sees it: its loaded model's name and its unload (true when it succeeded), both
// awaited by the stop. The engine itself keeps a model alive for a running inference (each inference holds the
// model's lock or a shared reference), so the unload waits for, or is outlived by, a call still running.
struct EngineUnload {
  std::function<shell::Task<std::optional<std::string>>()> current_model;
  std::function<shell::Task<bool>()> unload;
};

// The unload of an engine with `get_current_model()` and `unload_model()` tasks; the hook keeps it alive.
template <class Engine>
EngineUnload engine_unload(std::shared_ptr<Engine> engine) {
  return EngineUnload{[engine] { return engine->get_current_model(); }, [engine] { return engine->unload_model(); }};
}

// What the background meeting-ended report receives.
struct MeetingEndedMetrics {
  double total_duration_s = 0.0;
  double active_duration_s = 0.0;
  double pause_duration_s = 0.0;
  std::uint64_t chunks_processed = 0;
  std::size_t live_segments = 0;
  bool had_fatal_error = false;
  std::string provider = "unknown";
  std::string mic_device_type = "Unknown";
  std::string system_device_type = "Unknown";
};

// What the database step receives: the meeting, its folder (absolute and stored form, when known), the status
// the stop decided ("completed" or "interrupted") and the core-finalize flag.
struct StopFinalization {
  std::string meeting_id;
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> stored_folder;
  std::string status;
  bool core_finalize = true;
  // The live transcript at the stop, as stored: every segment the page showed, also those a full disk kept out
  // of the folder's transcripts.json.
  std::vector<recording::StoredSegment> live_segments;
  // A quit's stop before anything was captured (no audio, no recorded part, no segment): the database step keeps
  // no meeting for it, neither its row nor its folder.
  bool nothing_recorded = false;
};

// "Bluetooth" for a name that says so (any case: "bluetooth", "airpods", "beats", "headphones", "bt " with its
// blank, "wireless", or the sound server's "bluez" device names), else "Wired".
std::string classify_device_type(std::string_view device_name);

// What the stop reaches outside the session; unset members use the process's own (or do nothing).
struct StopRoadServices {
  // Waits `duration` unless `cancel` is cancelled first; true when the time elapsed. The token outlives the
  // wait. Default: the runtime's timer in steps of at most 100 ms.
  std::function<shell::Task<bool>(std::chrono::milliseconds, const CancellationToken&)> wait;
  // The live worker's counters; default 0.
  std::function<std::uint64_t()> chunks_queued;
  std::function<std::uint64_t()> chunks_completed;
  // The engines; none when not created.
  std::function<std::optional<EngineUnload>()> whisper;
  std::function<std::optional<EngineUnload>()> parakeet;
  // The transcription provider read from the configuration when the recording has no snapshot: none when there
  // is no configuration, the read's error otherwise. The stop waits for it at most CONFIG_READ_LIMIT; default:
  // none.
  std::function<shell::Task<util::Result<std::optional<std::string>>>(shell::Shell&)> configured_provider;
  // The meeting-ended usage report, started without waiting; unset: none.
  std::function<void(shell::Shell&, MeetingEndedMetrics)> report_meeting_ended;
  std::function<bool()> core_finalize;  // default: the process's feature flags
  std::function<std::filesystem::path(shell::Shell&)> recordings_root;  // default: the configured root
  // Brings the meetings row in line with the folder (blocking; runs on the blocking pool). The application
  // installs the database's (app/session_wiring.h); unset: the row is left as it is, with a warning.
  std::function<void(shell::Shell&, const StopFinalization&)> finalize;
  // Meeting detection: clears its re-arm flag (not-recording path); forgets the tracked recording (full stop).
  std::function<void()> clear_detection_rearm;
  std::function<void()> detection_stop_tracking;
  std::function<void(shell::Shell&)> update_tray_menu;
  std::function<void(std::string_view reason)> track_noop_stop;
  // Writes the folder's transcript files again from the meeting's rows when they lack some (blocking); an error
  // while the folder cannot be written, and the stop then holds that write for a retry. Unset: nothing is owed.
  std::function<util::Status(shell::Shell&, const StopFinalization&)> write_transcripts_from_rows;
  // Gives up a save that passed its limit (kills its encoders); default: nothing.
  std::function<void(RecordingManager&)> abandon_save;
  // Whether a rebuild of the audio runs at the next launch (for the notice); default: the stop's `core_finalize`,
  // which the launch's rebuild of interrupted meetings runs under.
  std::function<bool()> rebuild_next_launch;
  std::function<std::optional<SaveLossReport>()> save_loss_report;  // default: the save ledger's last report
  std::chrono::milliseconds save_limit = SAVE_LIMIT;
  // How often a finish held after a full disk (held_finish.h) is retried.
  std::chrono::milliseconds held_retry_interval = HELD_RETRY_INTERVAL;
  // A meeting's name as its row shows it (a default name in words), for what the held finish says; unset: the
  // name as it is.
  std::function<std::string(std::string)> display_title;
};

class StopRoad {
 public:
  // Phases go to the process-wide stop-phase stores, where the manager marks its own.
  explicit StopRoad(SessionOwner& owner, StopRoadServices services = {});

  shell::Task<util::Result<StopOutcome>> stop_recording(shell::Shell& shell, std::filesystem::path save_path);
  // The facade's stop-sequence service bound to this road (which must outlive the facade).
  std::function<shell::Task<util::Result<StopOutcome>>(shell::Shell&, std::filesystem::path)> sequence();

  const StopRoadServices& services() const { return services_; }

 private:
  struct Carried;
  shell::Task<void> shut_down_capture(shell::Shell& shell, Carried& carried);
  shell::Task<void> drain(shell::Shell& shell, Carried& carried);
  shell::Task<std::optional<std::string>> unload_provider(const Carried& carried, shell::Shell& shell);
  shell::Task<void> unload_model(const Carried& carried, shell::Shell& shell);
  shell::Task<void> save(shell::Shell& shell, Carried& carried);
  shell::Task<void> hand_over(shell::Shell& shell, Carried& carried);

  SessionOwner& owner_;
  StopRoadServices services_;
};

// The process-wide road on the process-wide owner. `install_stop_road` replaces its services and installs its
// sequence (with the tray, the no-op analytics and `facade` as given) as the stop facade's services.
std::shared_ptr<StopRoad> stop_road();
void install_stop_road(StopRoadServices services, StopServices facade = {});

// The automatic stop after a fatal capture error: the facade's stop with origin FatalError and the completion
// event "recording-stop-complete" (payload true); a failed stop logs "auto-stop after fatal recording error
// failed: {}". A second auto-stop during the stop is the facade's no-op and logs nothing here.
shell::Task<void> auto_stop_after_fatal_error(shell::Shell& shell, std::shared_ptr<StopFacade> facade);
// The runtime-error services of a recording: the auto-stop as a detached task on the facade.
std::function<void()> fatal_auto_stop(shell::Shell& shell, std::shared_ptr<StopFacade> facade);

// Pause and resume of the running recording: nothing, or "No recording is currently active", "No recording
// manager found", the recording state's refusal, or the emit's error. Holds the manager slot's lock throughout.
util::Status pause_recording(shell::Shell& shell, SessionOwner& owner,
                             const std::function<void(shell::Shell&)>& update_tray_menu = {});
util::Status resume_recording(shell::Shell& shell, SessionOwner& owner,
                              const std::function<void(shell::Shell&)>& update_tray_menu = {});

}  // namespace corvane::audio::session
