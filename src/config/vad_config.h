// The voice-activity settings of the live pipeline, kept in "vad_config.json". Reading is lenient, key by key; a
// save merges the seven keys into whatever object the file holds (other keys are kept, keys sorted, thresholds
// widened from f32). Start-up writes the defaults when the file is missing.
#pragma once

#include <cstdint>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace corvane::config::vad_config {

inline constexpr std::string_view FILE_NAME = "vad_config.json";

struct VadConfigData {
  bool enabled = true;
  std::uint64_t prefill_frames = 14;
  std::uint64_t onset_frames = 1;
  std::uint64_t hangover_frames = 14;
  float speech_threshold = 0.3f;
  float silence_threshold = 0.2f;
  std::uint32_t redemption_time_ms = 500;
  bool operator==(const VadConfigData&) const = default;
};

// Strict reader of a command argument: all seven keys required; frame counts non-negative integers,
// `redemption_time_ms` an integer that fits 32 bits, thresholds any number.
util::Result<VadConfigData> from_json_strict(const util::OrderedJson& value);
// The command dispatcher's decoder of the argument (found by argument-dependent lookup): throws
// std::invalid_argument carrying from_json_strict's message.
void from_json(const util::OrderedJson& value, VadConfigData& config);
// Per-key reading of a parsed file; a value of another kind gives that key's default. `redemption_time_ms` keeps
// the low 32 bits of a larger integer.
VadConfigData from_file_value(const util::OrderedJson& value);
// "VadConfigData { enabled: true, prefill_frames: 14, ... }", as the save log line shows it.
std::string debug_form(const VadConfigData& config);
util::OrderedJson to_answer(const VadConfigData& config);

// Errors: the path error, "Failed to read VAD config: {}", "Failed to parse VAD config: {}".
util::Result<VadConfigData> get_vad_config();
// Merge-and-write. A file that does not hold a JSON object is kept as "vad_config.json.bak" and replaced by the
// seven keys. Errors: the path error, "Failed to create config directory: {}", "Failed to read existing config: {}",
// "Failed to write VAD config: {}".
util::Status save_vad_config(const VadConfigData& config);
// Start-up: writes the defaults when the file is missing.
util::Status initialize_vad_config();

namespace command {
util::Result<util::OrderedJson> get_vad_config();
util::Result<util::OrderedJson> save_vad_config(const VadConfigData& config);
}  // namespace command

}  // namespace corvane::config::vad_config
