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

#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::app {

// Who asked for a start or a stop.
enum class Origin { MainWindow, Sidebar, TrayItem, TrayToggle, Hotkey, OverlayPill, Detection, DeepLink, Api, FatalError };

// "sidebar", "tray", "detection", "deep_link" (exact) map to their origins; anything else to MainWindow.
Origin origin_from_text(const std::optional<std::string>& text);

// The device choice: none (the session picks) or the two optional names.
struct DeviceChoice {
  std::optional<std::string> mic_device_name;
  std::optional<std::string> system_device_name;
  bool operator==(const DeviceChoice&) const = default;
};
using StartDevices = std::optional<DeviceChoice>;

// Absent when both names are absent.
StartDevices start_devices(std::optional<std::string> mic, std::optional<std::string> system);

// Refusal texts of the recording session.
inline constexpr std::string_view START_REQUEST_EXPIRED = "Start request expired. Press Start again.";
inline constexpr std::string_view RECORDING_CANNOT_START = "Recording cannot start right now";
// A start whose intent is older than this is refused as expired.
inline constexpr std::chrono::seconds START_INTENT_MAX_AGE{30};

// The phase word's capture-live flag.
inline constexpr std::uint32_t PHASE_CAPTURE_LIVE = 8;

struct StartCall {
  Origin origin = Origin::MainWindow;
  std::optional<std::chrono::steady_clock::time_point> intent;
  StartDevices devices;
  std::optional<std::string> meeting_name;
  std::optional<std::uint64_t> detection_generation;

  // A start from the interface. The intent instant is now minus the age of `intent_at_ms` (wall-clock ms since
  // the epoch); the age is 0 when the intent lies in the future or the clock reads before the epoch, and the
  // intent is `steady_now` itself when the subtraction cannot be represented.
  static StartCall from_webview(const std::optional<std::string>& origin, std::optional<std::uint64_t> intent_at_ms,
                                StartDevices devices, std::optional<std::string> meeting_name,
                                std::optional<std::uint64_t> detection_generation,
                                std::chrono::system_clock::time_point wall_now,
                                std::chrono::steady_clock::time_point steady_now);
};

// The age of a wall-clock intent, never negative.
std::chrono::milliseconds intent_age(std::uint64_t intent_at_ms, std::chrono::system_clock::time_point wall_now);

// True when the call carries an intent older than START_INTENT_MAX_AGE at `now`.
bool start_intent_expired(const StartCall& call, std::chrono::steady_clock::time_point now);

// The recording session as these commands see it.
class RecordingSession {
 public:
  virtual ~RecordingSession() = default;
  // The session owner's phase word (acquire load): phase in bits 0-2, capture-live 8, start claim 16.
  virtual std::uint32_t phase_word() const = 0;
  // Starts a recording: the running recording's state, or the refusal or failure text.
  virtual shell::Task<util::Result<std::shared_ptr<void>>> start(shell::Shell& shell, StartCall call) = 0;
};

// The session used while no recording area is built: idle, refusing every start (an expired intent with the
// expired text, else RECORDING_CANNOT_START).
std::shared_ptr<RecordingSession> unavailable_recording_session();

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
