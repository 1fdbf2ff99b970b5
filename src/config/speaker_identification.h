// The global speaker-identification settings, kept in "speaker_identification.json": tagging of transcript
// segments by channel (microphone = host, system audio = guest). Reading is lenient, key by key, and corrects the
// file: the legacy method "rms" becomes "channel" (and enabled), and the labels are always answered as the canonical
// "Host" and "Guest" (naming the sides differently is done per meeting). A correction is written back once; a
// write-back that fails is logged once per process and not retried until the next launch. Every write is durable,
// with a unique temporary name, and reads with their write-backs and saves are serialised by one lock.
#pragma once

#include <filesystem>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace corvane::config::speaker_identification {

inline constexpr std::string_view FILE_NAME = "speaker_identification.json";
inline constexpr std::string_view CANONICAL_HOST_LABEL = "Host";
inline constexpr std::string_view CANONICAL_GUEST_LABEL = "Guest";

struct SpeakerIdentificationConfig {
  bool enabled = true;
  std::string detection_method = "channel";
  std::string host_label = std::string(CANONICAL_HOST_LABEL);
  std::string guest_label = std::string(CANONICAL_GUEST_LABEL);
  float rms_hysteresis = 1.1f;
  bool operator==(const SpeakerIdentificationConfig&) const = default;
};

// Strict reader of a command argument: all five keys required.
util::Result<SpeakerIdentificationConfig> from_json_strict(const util::OrderedJson& value);
// The command dispatcher's decoder of the argument (found by argument-dependent lookup): throws
// std::invalid_argument carrying from_json_strict's message.
void from_json(const util::OrderedJson& value, SpeakerIdentificationConfig& config);
// The file's bytes: the five keys plus the documentation keys `_comment` and `_description`, keys sorted.
std::string to_file_text(const SpeakerIdentificationConfig& config);
util::OrderedJson to_answer(const SpeakerIdentificationConfig& config);

// Creates the folder and replaces the file durably. Errors: "Failed to create config directory: {}",
// "Failed to write speaker identification config: {}".
util::Status write_config_to_disk(const std::filesystem::path& file, const SpeakerIdentificationConfig& config);

// The corrected record (default record when the file is missing; nothing is written then). Errors: the path error,
// "Failed to read speaker identification config: {}", "Failed to parse speaker identification config: {}".
util::Result<SpeakerIdentificationConfig> get_speaker_identification_config();
// Stores the record as given (any method, any labels).
util::Status save_speaker_identification_config(const SpeakerIdentificationConfig& config);

// Clears the once-per-process write-back failure flags (tests only).
void reset_write_back_flags_for_tests();

namespace command {
util::Result<util::OrderedJson> get_speaker_identification_config();
util::Result<util::OrderedJson> save_speaker_identification_config(const SpeakerIdentificationConfig& config);
}  // namespace command

}  // namespace corvane::config::speaker_identification
