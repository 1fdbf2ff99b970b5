// The device-event processor of a running recording: a task that takes the device monitor's events one at a
// time until the channel closes (the monitor stops with the recording) and acts on them.
// - While capture is not live, or the computer is asleep (the wake check deals with the devices then), an event
//   is only logged.
// - DeviceDisconnected: when that track runs normally on the vanished device (`monitor_reports_disconnect`), a
//   DeviceDisconnected track error goes to the recording state; for a microphone the fallback to the default
//   input is started as well (also when the vanished name is not the recorded one: the fallback then finds the
//   microphone already moved). A fallback that fails while the microphone waits for its restart reports
//   StreamFailed, so the supervisor decides on the next attempt.
// - Reconnects, device-list and default changes are logged only; the system track follows the default output by
//   itself.
//
// Device names reach the log only as redaction tokens. Fallbacks run as their own tasks; the processor never waits
// for one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "audio/devices/device_monitor.h"
#include "audio/session/mic_fallback.h"
#include "audio/session/recording_state.h"
#include "shell/runtime.h"

namespace corvane::audio::session {

struct DeviceEventServices {
  std::function<bool()> capture_live;                              // the session owner's capture-live bit
  std::function<std::shared_ptr<RecordingState>()> current_state;  // the recording in the manager slot
  std::function<shell::Task<FallbackResult>(std::string vanished, std::shared_ptr<RecordingState>)> fallback;
  shell::Runtime* runtime = nullptr;  // where fallbacks are spawned
};

// True when the track is healthy and its recorded device has exactly this name.
bool monitor_reports_disconnect(const RecordingState& state, Track track, const std::string& name);

// The event as the log shows it (before redaction), e.g. "DeviceDisconnected { device_name: \"USB Mic\", ... }".
std::string debug_text(const devices::DeviceEvent& event);

shell::Task<void> run_device_event_processor(DeviceEventServices services,
                                             std::shared_ptr<shell::Channel<devices::DeviceEvent>> events);

// One fallback for a vanished microphone; StreamFailed for the microphone when it failed while restarting.
shell::Task<void> run_mic_disconnect_fallback(DeviceEventServices services, std::string vanished,
                                              std::shared_ptr<RecordingState> state);

}  // namespace corvane::audio::session
