/*
 * Builds the microphone-only notice and raises it from a detached worker when the preflight denies
 * system audio.
 */
#include "audio/session/start/start_checks.h"

namespace corvane::audio::session {

RecordingNotice system_audio_denied_notice() {
  RecordingNotice notice;
  notice.code = SYSTEM_AUDIO_DENIED;
  notice.severity = NoticeSeverity::Warn;
  notice.track = Track::System;
  notice.reason = "Only your mic is being recorded. System audio, like sound from other apps, is not.";
  return notice;
}

void spawn_system_audio_check(shell::Shell& shell, std::shared_ptr<RecordingState> state,
                              std::function<capture::SystemAudioPermission()> preflight) {
  if (!preflight) preflight = [] { return capture::system_audio_permission(); };
  shell::Shell* sh = &shell;
  // The shared pointer keeps the recording state alive until the detached task has run.
  shell.runtime().spawn_blocking_detached([sh, state = std::move(state), preflight = std::move(preflight)] {
    // The state is read after the preflight, so a recording that ended while it ran gets no
    // notice.
    if (preflight() != capture::SystemAudioPermission::Denied || !state->is_recording()) return;
    raise_retractable(*sh, state->first_audio(), system_audio_denied_notice());
  });
}

}  // namespace corvane::audio::session
