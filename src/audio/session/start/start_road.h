// The start road of a recording: `StartRoad::start` turns one start call into one attempt of the session owner.
// `begin` submits Start, takes the recording start guard and mints the meeting id; `run` brings capture up
// (`bring_up_capture`: model check, "recording-starting", microphone check, device choice, the recording
// manager with its saver, the start snapshot, then the streams) and finalises the start (`finalize`: the
// system-audio check, the raw backup's start, the manager into the owner's slot, StartSucceeded, the detection
// origin, the job pause watcher, the live transcription worker, the device-event processor, the
// "transcript-update" listener, the meeting row, "meeting-created", "recording-started", the tray refresh and,
// when the owner asks for it, the re-issued automatic stop). Track restarts that the recording's supervisor admits
// run on the device road (mic_swap.h) unless the services bring their own. Any failure of the bring-up emits
// "recording-error" {meetingId, message (first line)}, stores the last start error, clears the active meeting id
// and returns the owner to rest; nothing inside `finalize` fails the start.
//
// The "transcript-update" listener turns each update into the segment "seg_<sequence id>" and upserts it on the
// runtime's blocking pool: through the saver of the manager in the slot, holding the slot's lock across the
// upsert, or (once the stop took the manager) through the sink captured at start. Each write counts in the
// owner's `transcript_writes` until it is done, so the stop can wait for it.
//
// What lies outside (the model check, the live worker, the transcription settings, the meeting row, the host)
// comes through `StartServices`; unset members use the process's own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/recording/transcript_sink.h"
#include "audio/session/mic_swap.h"
#include "audio/session/recording_manager.h"
#include "audio/session/recording_neighbours.h"
#include "audio/session/session_owner.h"
#include "audio/session/start/start_checks.h"
#include "audio/session/start/start_call.h"
#include "audio/session/start/start_settings.h"
#include "audio/session/track_supervision.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::audio::session {

inline constexpr std::string_view START_FAILED_PREFIX = "Failed to start recording: ";
inline constexpr std::string_view TRANSCRIPT_UPDATE_EVENT = "transcript-update";

// The requested devices as a start gets them: the named input if the host has it (else the default input), and
// always the default output for system audio.
struct ResolvedDevices {
  std::optional<devices::AudioDevice> microphone;
  std::optional<devices::AudioDevice> system;
};
ResolvedDevices resolve_named_devices(capture::AudioHost& host, const DeviceChoice& choice);

// "Meeting " + local time "%Y-%m-%d_%H-%M-%S".
std::string default_meeting_name(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The first line of a text (a carriage return before the line feed removed).
std::string first_line(std::string_view text);

// {"meetingId": id or null, "message": message}
util::OrderedJson recording_error_payload(const std::optional<std::string>& meeting_id, std::string_view message);

// The live segment of one "transcript-update" payload; none when it does not parse.
std::optional<recording::TranscriptSegment> segment_from_update(const util::OrderedJson& payload,
                                                                std::chrono::system_clock::time_point now);

struct StartServices {
  // The speech model check (it may load a model, so it is a task), told whether the recording diarizes;
  // default: success.
  std::function<shell::Task<util::Status>(shell::Shell&, const TranscriptSettings&, bool diarization)> validate_model;
  // The microphone access check (blocking); default: devices::verify_microphone_access on the host.
  std::function<util::Status()> verify_microphone;
  // Starts the live transcription worker on the speech segments.
  std::function<void(shell::Shell&, AudioChunkReceiver)> start_worker;
  // Blocking (runs on the blocking pool); default: read_transcript_settings.
  std::function<TranscriptSettings(shell::Shell&)> transcript_settings;
  // Writes the meeting row (id, title, relative folder); default: the application database.
  std::function<util::Status(shell::Shell&, const std::string& id, const std::string& title,
                             const std::optional<std::string>& folder)>
      insert_row;
  // The recording start guard; default: the batch-audio slot's.
  std::function<util::Result<std::shared_ptr<void>>()> acquire_guard;
  std::function<bool(shell::Shell&)> auto_save;                       // default: the recording preferences
  std::function<std::filesystem::path(shell::Shell&)> recordings_root;  // default: the configured root
  // How each manager is made (host, wake, pipeline seams...).
  std::function<ManagerDeps()> manager_deps;
  std::function<void(RecordingManager&)> prepare_manager;  // test seam: runs before the streams open
  // What a runtime error of the recording may start (the automatic stop, the track restart); default: the
  // automatic stop on the process-wide stop facade.
  std::function<RuntimeErrorServices(shell::Shell&, std::weak_ptr<RecordingState>)> runtime_error_services;
  // The device road's seams (track restarts, microphone swaps and fallbacks, the device-event processor).
  DeviceRoadSeams device_road;
  // The areas around the recording; default: the process-wide set (recording_neighbours.h), read at each start.
  std::optional<RecordingNeighbours> neighbours;
  // Replays an automatic stop refused while the start ran; default: the process-wide stop facade's.
  std::function<shell::Task<void>(shell::Shell&)> reissue_auto_stop;
  // The volume kinds of the raw backup's start; default: the mounts of the machine.
  std::shared_ptr<recording::VolumeProbe> volume_probe;
  // The sound server's system-audio preflight (blocking); default: capture::system_audio_permission.
  std::function<capture::SystemAudioPermission()> system_audio_permission;
};

class StartRoad {
 public:
  StartRoad(SessionOwner& owner, StartServices services = {});

  shell::Task<util::Status> start(shell::Shell& shell, StartCall call);
  util::Result<std::string> begin(Origin origin, std::optional<Instant> intent);
  shell::Task<util::Status> run(shell::Shell& shell, StartCall call, std::string meeting_id);

  struct Started {
    std::shared_ptr<RecordingManager> manager;
    std::vector<std::string> device_labels;
    AudioChunkReceiver transcription;
    std::optional<std::uint64_t> detection_generation;
  };
  shell::Task<util::Result<Started>> bring_up_capture(shell::Shell& shell, const StartCall& call);
  shell::Task<void> finalize(shell::Shell& shell, Started started);

  SessionOwner& owner() { return owner_; }
  // The neighbours a start uses now (the services' own, else the process-wide set).
  RecordingNeighbours neighbours() const;

 private:
  void on_start_failed_with(shell::Shell& shell, const std::string& error, const std::optional<std::string>& id);
  void register_transcript_listener(shell::Shell& shell, recording::TranscriptSink sink);

  SessionOwner& owner_;
  StartServices services_;
  std::shared_ptr<void> guard_;
};

// The interface command `start_recording` {micDeviceName, systemDeviceName, meetingName}: null, or
// "Failed to start recording: {}" (the prefix added only where the failure text lacks it).
// On success the tray is refreshed and the recording-started notification shown (recording_neighbours.h).
shell::CommandEntry start_recording_command(std::shared_ptr<StartRoad> road);
// The same on the process-wide road as it is when the command runs (so services installed later apply).
shell::CommandEntry start_recording_command();
// The road on the process-wide owner (created on first use; `install_start_services` replaces its services).
std::shared_ptr<StartRoad> start_road();
void install_start_services(StartServices services);

}  // namespace corvane::audio::session
