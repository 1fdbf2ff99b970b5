#include "config/audio_player.h"

#include <array>
#include <stdexcept>

#include "config/app_paths.h"
#include "config/config_files.h"
#include "util/durable_write.h"

namespace corvane::config::audio_player {

void from_json(const util::OrderedJson& value, AudioPlayerConfig& config) {
  auto parsed = from_json_strict(value);
  if (!parsed) throw std::invalid_argument(parsed.error());
  config = std::move(*parsed);
}

util::Result<AudioPlayerConfig> from_json_strict(const util::OrderedJson& value) {
  AudioPlayerConfig config;
  const std::array<StrictField, 1> fields{{
      {"enabled", true,
       [&](const OrderedJson& v) -> util::Status {
         auto b = strict_bool(v);
         if (!b) return util::fail(b.error());
         config.enabled = *b;
         return util::ok();
       }},
  }};
  if (auto read = read_strict_object(value, "AudioPlayerConfig", fields); !read) return util::fail(read.error());
  return config;
}

std::string to_file_text(const AudioPlayerConfig& config) {
  return util::to_pretty(OrderedJson{{"enabled", config.enabled}});
}

util::OrderedJson to_answer(const AudioPlayerConfig& config) { return OrderedJson{{"enabled", config.enabled}}; }

util::Result<AudioPlayerConfig> get_audio_player_config() {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  auto text = read_config_text(*path);
  if (!text) return util::fail("Failed to read audio player config: " + text.error());
  if (!*text) return AudioPlayerConfig{};
  auto value = parse_config_strict(**text);
  if (!value) return util::fail("Failed to parse audio player config: " + value.error());
  auto config = from_json_strict(*value);
  if (!config) return util::fail("Failed to parse audio player config: " + config.error());
  return config;
}

util::Status save_audio_player_config(const AudioPlayerConfig& config) {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  return write_config_file(*path, util::unique_temp_name(FILE_NAME), to_file_text(config),
                           "Failed to write audio player config: ");
}

namespace command {

util::Result<util::OrderedJson> get_audio_player_config() {
  auto config = audio_player::get_audio_player_config();
  if (!config) return util::fail(config.error());
  return to_answer(*config);
}

util::Result<util::OrderedJson> save_audio_player_config(const AudioPlayerConfig& config) {
  if (auto saved = audio_player::save_audio_player_config(config); !saved) return util::fail(saved.error());
  return util::OrderedJson(nullptr);
}

}  // namespace command
}  // namespace corvane::config::audio_player
