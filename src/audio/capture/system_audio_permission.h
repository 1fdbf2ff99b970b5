// Whether system audio can be recorded, and the two requests around it. On Linux nothing asks the user: the
// sound server either answers with the default output's monitor (recording what is played works) or it does not.
//
// - `system_audio_permission` (blocking, never fails): `Granted` when the server answers with the default sink's
//   monitor (raw value "pa"), else `Unknown` (raw value "none"); never `Denied`. Logs
//   "[PERMISSION] system_audio preflight raw={} state={} ms={}".
// - `trigger_system_audio_permission`: briefly starts the system tap (audio discarded) and stops it; fails with
//   the error when the monitor capture cannot start.
// - `request_screen_recording_permission`: opens the desktop's sound settings (shell/sound_settings.h) without
//   waiting; fails when no settings program could be started.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "audio/capture/audio_host.h"
#include "util/result.h"

namespace corvane::audio::capture {

enum class SystemAudioPermission { Granted, Denied, Unknown };
// "granted", "denied", "unknown".
std::string_view permission_name(SystemAudioPermission permission);

struct PermissionReading {
  SystemAudioPermission state = SystemAudioPermission::Unknown;
  std::string raw;  // "pa" or "none"
};

// The reading on the default server (PULSE_SERVER when set).
PermissionReading read_system_audio_permission();
SystemAudioPermission system_audio_permission();

util::Status trigger_system_audio_permission(AudioHost& host);
// On the process's host, or a PulseAudio host of its own when none is installed.
util::Status trigger_system_audio_permission();

// `opener` unset: shell::open_sound_settings.
using SettingsOpener = std::function<util::Result<std::string>()>;
util::Status request_screen_recording_permission(const SettingsOpener& opener = {});

}  // namespace corvane::audio::capture
