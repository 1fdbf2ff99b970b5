// The interface's commands around the computer's own audio: its capture check (answered as the permissions
// the interface asks for; Linux has no such permission, so "granted" means the sound server can give the default
// output's audio, "unknown" that it cannot be reached), the system-audio detector switched on and off (its
// events become "system-audio-started" [app names] and "system-audio-stopped" null), the list of outputs whose
// audio can be recorded, a capture probe and the active output.
//
// Errors are answered as text: "Failed to list system audio devices: {error}", "Failed to start system audio
// capture: {error}", "Failed to get audio output info: {error}", "Failed to start system audio monitoring:
// {error}", "System audio monitoring is already active", "System audio monitoring is not active". Blocking
// server work runs on the blocking pool. The detector slot's lock is held for the whole of each start, stop and
// status read, so at most one detector runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/capture/output_device.h"
#include "audio/capture/system_audio_detector.h"
#include "audio/devices/audio_device.h"
#include "shell/dispatcher.h"
#include "util/result.h"

namespace corvane::audio::capture {

inline constexpr std::string_view SYSTEM_AUDIO_STARTED_EVENT = "system-audio-started";
inline constexpr std::string_view SYSTEM_AUDIO_STOPPED_EVENT = "system-audio-stopped";

// Unset members use the real ones: the PulseAudio probe, the device listing, the system tap of the process's
// audio host (started and dropped at once), the output reader and a PulseAudio detector.
struct SystemAudioCommandDeps {
  std::function<util::Status()> probe_capture;
  std::function<util::Result<std::vector<audio::devices::AudioDevice>>()> list_devices;
  std::function<util::Status()> start_capture;
  std::function<util::Result<audio::capture::AudioOutputInfo>()> active_output;
  std::function<std::unique_ptr<audio::capture::SystemAudioDetector>()> new_detector;
};

// get_system_audio_permission, trigger_system_audio_permission_command,
// request_screen_recording_permission_command, check_screen_recording_permission_command,
// check_system_audio_permissions_command, get/start/stop_system_audio_monitoring,
// list_system_audio_devices_command, start_system_audio_capture_command, get_active_audio_output.
std::vector<shell::CommandEntry> system_audio_commands(SystemAudioCommandDeps deps = {});

}  // namespace corvane::audio::capture
