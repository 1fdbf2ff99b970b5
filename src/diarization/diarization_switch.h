// The speaker-diarization switch as the diarization commands ask it: read afresh at every call from the user's
// settings file, so a saved change counts from the next command on.
//
// ensure_diarization_effectively_enabled: fails with the settings reader's error text, or with
//   "Speaker Diarization is disabled in Settings." while the switch is off.
// ensure_diarization_allowed_for_run: passes without reading the switch when the caller says diarization was
//   decided when the meeting's recording started (`recording_start_diarization` true); otherwise as above.
//
// Blocking (one small file read); any thread.
#pragma once

#include <optional>
#include <string_view>

#include "util/result.h"

namespace corvane::diarization {

inline constexpr std::string_view DIARIZATION_DISABLED_MESSAGE = "Speaker Diarization is disabled in Settings.";

util::Status ensure_diarization_effectively_enabled();
util::Status ensure_diarization_allowed_for_run(std::optional<bool> recording_start_diarization);

}  // namespace corvane::diarization
