// The microphone fallback: when the recording's microphone vanished (or a restart could not reopen it), the
// recording goes on with the system's default input. `trigger_mic_fallback_to_default` checks that a fallback is
// still wanted, gives the sound server 150 ms to settle on a new default (and 300 ms more when it still names the
// vanished device), wakes the output route, swaps the microphone to the new default with one retry after 500 ms,
// and tells the interface: "mic-device-switched" {"device_name"} or "mic-swap-failed" {"error", "device_name"}.
//
// Result codes: 0 switched; 1 the microphone had already moved off the vanished device; 2 skipped (capture not
// live, or another microphone swap running); 3 failed. A swap that meets the end of its recording is dropped
// without an event (3).
//
// `MIC_SWAP_IN_PROGRESS` lets one microphone swap run at a time, shared with the track restart: whoever sets it
// from false to true owns the swap and clears it on every path. Waits go through the injected sleeper; no lock
// is held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "audio/session/recording_state.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::audio::session {

extern std::atomic<bool> MIC_SWAP_IN_PROGRESS;

inline constexpr std::string_view MIC_DEVICE_SWITCHED_EVENT = "mic-device-switched";
inline constexpr std::string_view MIC_SWAP_FAILED_EVENT = "mic-swap-failed";
inline constexpr std::string_view RECORDING_CHANGED_DURING_SWAP = "Recording changed during hot-swap";
inline constexpr std::chrono::milliseconds FALLBACK_SETTLE{150};
inline constexpr std::chrono::milliseconds FALLBACK_REQUERY{300};
inline constexpr std::chrono::milliseconds SWAP_RETRY_DELAY{500};

enum class FallbackResult : int { Switched = 0, AlreadyMoved = 1, Skipped = 2, Failed = 3 };

using TaskSleeper = std::function<shell::Task<void>(std::chrono::milliseconds)>;

// What the fallback (and the track restart) reach of the recording. Unset members are errors or no-ops as noted.
struct MicSwapServices {
  std::function<bool()> capture_live;  // the session owner's capture-live bit
  // The default input's name (blocking work run off the runtime by the wiring).
  std::function<shell::Task<util::Result<std::string>>()> default_input_name;
  // Wakes the output route through the named system device (blocking work).
  std::function<shell::Task<util::Result<void>>(std::string system_device)> wake_audio_connection;
  // Stops the old microphone stream, opens one on the named device, installs it in the recording manager.
  std::function<shell::Task<util::Result<void>>(std::string device)> do_mic_swap;
  TaskSleeper sleep;  // unset: runtime timers
  shell::EventEmitter* emitter = nullptr;
};

shell::Task<void> sleep_with(const TaskSleeper& sleeper, std::chrono::milliseconds duration);

shell::Task<FallbackResult> trigger_mic_fallback_to_default(MicSwapServices services, std::string vanished,
                                                            std::shared_ptr<RecordingState> state);

}  // namespace corvane::audio::session
