/*
 * Turns the stored speaker-diarization setting into a pass or an error for the commands.
 */
#include "diarization/diarization_switch.h"

#include <string>

#include "config/speaker_diarization_config.h"

namespace corvane::diarization {

util::Status ensure_diarization_effectively_enabled() {
  auto enabled = config::speaker_diarization::is_speaker_diarization_effectively_enabled();
  // An unreadable setting fails with its own error and is never taken for "off".
  if (!enabled) return util::fail(enabled.error());
  if (!*enabled) return util::fail(std::string(DIARIZATION_DISABLED_MESSAGE));
  return util::ok();
}

util::Status ensure_diarization_allowed_for_run(std::optional<bool> recording_start_diarization) {
  // Only an explicit true skips the setting; a missing value and false both go on to read it.
  if (recording_start_diarization.value_or(false)) return util::ok();
  return ensure_diarization_effectively_enabled();
}

}  // namespace corvane::diarization
