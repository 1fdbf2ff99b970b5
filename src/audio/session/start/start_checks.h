// The system-audio check of a started recording: when the sound server's preflight answers that what is played
// cannot be recorded while the recording still runs, the user is told once that only the microphone is recorded
// (a retractable notice, taken back when system audio first arrives). The preflight runs on a blocking worker
// as its own task; the start does not wait for it and nothing here fails a start.
#pragma once

#include <functional>
#include <memory>

#include "audio/capture/system_audio_permission.h"
#include "audio/session/notices.h"
#include "audio/session/recording_state.h"
#include "shell/shell.h"

namespace corvane::audio::session {

inline constexpr std::string_view SYSTEM_AUDIO_DENIED = "system_audio_permission_denied";

// {"system_audio_permission_denied", warn, system, "Only your mic is being recorded. System audio, like sound
// from other apps, is not."}
RecordingNotice system_audio_denied_notice();

// `preflight` unset: capture::system_audio_permission. `shell` must outlive the recording.
void spawn_system_audio_check(shell::Shell& shell, std::shared_ptr<RecordingState> state,
                              std::function<capture::SystemAudioPermission()> preflight = {});

}  // namespace corvane::audio::session
