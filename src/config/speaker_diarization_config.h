// The user's speaker-diarization switch, kept in "speaker_diarization_config.json" as {"enabled": ...}, read
// strictly; a missing file means off. Every diarization entry point asks the effective switch afresh, so a saved
// change takes effect at the next one.
#pragma once

#include <string>

#include "util/json.h"
#include "util/result.h"

namespace corvane::config::speaker_diarization {

inline constexpr std::string_view FILE_NAME = "speaker_diarization_config.json";

struct SpeakerDiarizationConfig {
  bool enabled = false;
  bool operator==(const SpeakerDiarizationConfig&) const = default;
};

struct SpeakerDiarizationEffectiveConfig {
  bool preference_enabled = false;
  bool effectively_enabled = false;
  bool configured = false;  // the file exists
};

// Strict reader of the file and of a command argument: `enabled` required.
util::Result<SpeakerDiarizationConfig> from_json_strict(const util::OrderedJson& value);
// The command dispatcher's decoder of the argument (found by argument-dependent lookup): throws
// std::invalid_argument carrying from_json_strict's message.
void from_json(const util::OrderedJson& value, SpeakerDiarizationConfig& config);
std::string to_file_text(const SpeakerDiarizationConfig& config);
util::OrderedJson to_answer(const SpeakerDiarizationConfig& config);
// camelCase keys: preferenceEnabled, effectivelyEnabled, configured.
util::OrderedJson to_answer(const SpeakerDiarizationEffectiveConfig& config);

// Errors: the path error, "Failed to read speaker diarization config: {}",
// "Failed to parse speaker diarization config: {}".
util::Result<SpeakerDiarizationConfig> get_speaker_diarization_config();
// Errors: the path error, "Failed to create config directory: {}", "Failed to write speaker diarization config: {}".
util::Status save_speaker_diarization_config(const SpeakerDiarizationConfig& config);
// Whether something exists at the file's path; false when the path cannot be formed.
bool is_configured();
util::Result<SpeakerDiarizationEffectiveConfig> get_speaker_diarization_effective_config_inner();
util::Result<bool> is_speaker_diarization_effectively_enabled();

namespace command {
util::Result<util::OrderedJson> get_speaker_diarization_config();
util::Result<util::OrderedJson> save_speaker_diarization_config(const SpeakerDiarizationConfig& config);
util::Result<util::OrderedJson> get_speaker_diarization_effective_config();
}  // namespace command

}  // namespace corvane::config::speaker_diarization
