// Remote control of the one recording, as the gateway's recording and meeting-delete routes see it: start, stop,
// pause, resume, and the two checks made before a meeting is deleted. The application implements it over the
// session owner; tests implement it with a fake.
//
// Errors: `RecordingControlError`, which the routes turn into `GatewayError` (`from_recording_control_error`).
// Concurrency: called from many request tasks at once; implementations are thread-safe and hold no lock of
// their own across a wait.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "shell/runtime.h"

namespace corvane::gateway {

struct RecordingControlError {
  enum class Kind { AlreadyRecording, StartInProgress, NotRecording, Conflict, Internal, DeviceNotFound };
  Kind kind = Kind::Internal;
  // The message of Conflict and Internal; the requested name of DeviceNotFound.
  std::string text;

  bool operator==(const RecordingControlError&) const = default;
};

// The success of a stop: a stop is under way (with the capture session id "cs-{uuid}" when this stop claimed
// the current session), or nothing was recording or starting.
struct StopStopping {
  std::optional<std::string> session;
};
struct StopIdle {};
using StopAck = std::variant<StopStopping, StopIdle>;

template <class T>
using RecordingResult = std::expected<T, RecordingControlError>;

class RecordingControl {
 public:
  virtual ~RecordingControl() = default;
  // The id of the meeting the recording will create.
  virtual shell::Task<RecordingResult<std::string>> start(std::optional<std::string> microphone,
                                                          std::optional<std::string> system_audio,
                                                          std::optional<std::string> meeting_name,
                                                          std::optional<std::string> client_name) = 0;
  virtual shell::Task<RecordingResult<StopAck>> stop(std::optional<std::string> capture_session) = 0;
  virtual shell::Task<RecordingResult<void>> pause() = 0;
  virtual shell::Task<RecordingResult<void>> resume() = 0;
  // True while a recording starts, runs, stops or has just settled: a meeting may not be deleted then.
  virtual bool blocks_meeting_delete() const = 0;
  // True when the live session is recording the meeting with this id.
  virtual bool holds_live_session(const std::string& meeting_id) const = 0;
  // The session owner's phase word (audio/session/session_state.h), read without a lock; the process-wide
  // owner's unless an implementation knows better.
  virtual std::uint64_t phase_word() const;
};

}  // namespace corvane::gateway
