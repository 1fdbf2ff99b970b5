// The interface's audio-player switch, kept in "audio_player.json" as the one-key object {"enabled": ...}. Read
// strictly (the key is required); a missing file reads as enabled. Nothing in the backend acts on it.
#pragma once

#include <string>

#include "util/json.h"
#include "util/result.h"

namespace corvane::config::audio_player {

inline constexpr std::string_view FILE_NAME = "audio_player.json";

struct AudioPlayerConfig {
  bool enabled = true;
  bool operator==(const AudioPlayerConfig&) const = default;
};

// Strict reader of the file and of a command argument: `enabled` required.
util::Result<AudioPlayerConfig> from_json_strict(const util::OrderedJson& value);
// The command dispatcher's decoder of the argument (found by argument-dependent lookup): throws
// std::invalid_argument carrying from_json_strict's message.
void from_json(const util::OrderedJson& value, AudioPlayerConfig& config);
std::string to_file_text(const AudioPlayerConfig& config);
util::OrderedJson to_answer(const AudioPlayerConfig& config);

// Errors: the path error, "Failed to read audio player config: {}", "Failed to parse audio player config: {}".
util::Result<AudioPlayerConfig> get_audio_player_config();
// Errors: the path error, "Failed to create config directory: {}", "Failed to write audio player config: {}".
util::Status save_audio_player_config(const AudioPlayerConfig& config);

namespace command {
util::Result<util::OrderedJson> get_audio_player_config();
util::Result<util::OrderedJson> save_audio_player_config(const AudioPlayerConfig& config);
}  // namespace command

}  // namespace corvane::config::audio_player
