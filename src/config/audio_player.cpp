/*
 * Loads and saves the audio-player switch through the shared config-record helpers. Files and
 * command arguments go through the same strict reader, so both follow the same rules, and the
 * command functions wrap the results as JSON answers.
 */
#include "config/audio_player.h"

#include <array>

#include "config/config_files.h"

namespace corvane::config::audio_player {
namespace {
constexpr ConfigFile kFile{FILE_NAME, "audio player config"};
}  // namespace

void from_json(const util::OrderedJson& value, AudioPlayerConfig& config) {
  assign_or_throw(from_json_strict(value), config);
}

util::Result<AudioPlayerConfig> from_json_strict(const util::OrderedJson& value) {
  AudioPlayerConfig config;
  // The field writes straight into config.enabled; if reading fails, config is discarded and only
  // the error is returned.
  const std::array<StrictField, 1> fields{{
      strict_field("enabled", true, config.enabled, strict_bool),
  }};
  if (auto read = read_strict_object(value, "AudioPlayerConfig", fields); !read) return util::fail(read.error());
  return config;
}

std::string to_file_text(const AudioPlayerConfig& config) {
  return util::to_pretty(OrderedJson{{"enabled", config.enabled}});
}

util::OrderedJson to_answer(const AudioPlayerConfig& config) { return OrderedJson{{"enabled", config.enabled}}; }

util::Result<AudioPlayerConfig> get_audio_player_config() {
  return load_config_record(kFile, ConfigParse::Strict, AudioPlayerConfig{}, from_json_strict);
}

util::Status save_audio_player_config(const AudioPlayerConfig& config) {
  return save_config_record(kFile, ConfigParse::Strict, to_file_text(config), from_json_strict);
}

namespace command {

// The audio_player:: qualifier is needed: the bare name would find this function itself and not
// the loader.
util::Result<util::OrderedJson> get_audio_player_config() {
  return record_answer(audio_player::get_audio_player_config());
}

util::Result<util::OrderedJson> save_audio_player_config(const AudioPlayerConfig& config) {
  return null_answer(audio_player::save_audio_player_config(config));
}

}  // namespace command
}  // namespace corvane::config::audio_player
