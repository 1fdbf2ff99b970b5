// The interface's recording commands of the core: start a recording with a choice of devices (and optionally a
// meeting name, an origin and the moment the user asked), say whether a recording is live, and report the live
// transcription backlog. They own no recording logic: they build a start call for the recording session and
// report its answer; a successful start is announced through the notifications.
//
// The recording session and live transcription are reached through `RecordingCommandDeps`, so the commands work
// before those areas are built: without a session every start is refused and nothing records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/session/start/start_call.h"
#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::app {

// The start vocabulary belongs to the recording session.
using audio::session::DeviceChoice;
using audio::session::intent_age;
using audio::session::Origin;
using audio::session::origin_from_text;
using audio::session::RECORDING_CANNOT_START;
using audio::session::START_INTENT_MAX_AGE;
using audio::session::START_REQUEST_EXPIRED;
using audio::session::start_devices;
using audio::session::start_intent_expired;
using audio::session::StartCall;
using audio::session::StartDevices;

// The recording session as these commands see it.
class RecordingSession {
 public:
  virtual ~RecordingSession() = default;
  // The session owner's phase word (audio/session/session_state.h).
  virtual std::uint64_t phase_word() const = 0;
  // Starts a recording: the running recording's state, or the refusal or failure text.
  virtual shell::Task<util::Result<std::shared_ptr<void>>> start(shell::Shell& shell, StartCall call) = 0;
};

// A session that refuses every start (an expired intent with the expired text, else RECORDING_CANNOT_START),
// reading the real owner's phase word.
std::shared_ptr<RecordingSession> unavailable_recording_session();

// The recording session of the process: the process-wide start road (audio/session/start_road.h) as it is when a
// start runs, and the owner's phase word. A started recording is answered as its recording state.
std::shared_ptr<RecordingSession> start_road_session();

// The live transcription worker's counters; unset functions read as inactive and zero.
struct TranscriptionCounters {
  std::function<bool()> active;
  std::function<std::uint64_t()> chunks_queued;
  std::function<std::uint64_t()> chunks_completed;
};

struct TranscriptionStatus {
  std::uint64_t chunks_in_queue = 0;
  bool is_processing = false;
  std::uint64_t last_activity_ms = 0;
};
TranscriptionStatus transcription_status(const TranscriptionCounters& counters);
util::OrderedJson to_json(const TranscriptionStatus& status);

struct RecordingCommandDeps {
  std::shared_ptr<RecordingSession> session;  // null: unavailable_recording_session()
  TranscriptionCounters transcription;
  // Shows the recording-started notice; unset: nothing is shown.
  std::function<shell::Task<util::Status>(shell::Shell&, std::optional<std::string> meeting_name)> show_started;
  std::function<std::chrono::system_clock::time_point()> wall_now;    // unset: system clock
  std::function<std::chrono::steady_clock::time_point()> steady_now;  // unset: steady clock
};

// start_recording_with_devices, start_recording_with_devices_and_meeting, is_recording, get_transcription_status.
std::vector<shell::CommandEntry> recording_commands(RecordingCommandDeps deps = {});

}  // namespace corvane::app
