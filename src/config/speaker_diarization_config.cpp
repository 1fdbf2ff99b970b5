#include "config/speaker_diarization_config.h"

#include <array>
#include <stdexcept>

#include "config/app_paths.h"
#include "config/config_files.h"
#include "util/durable_write.h"
#include "util/log.h"

namespace corvane::config::speaker_diarization {
namespace {
constexpr std::string_view kLogTarget = "corvane::config::speaker_diarization";
}  // namespace

void from_json(const util::OrderedJson& value, SpeakerDiarizationConfig& config) {
  auto parsed = from_json_strict(value);
  if (!parsed) throw std::invalid_argument(parsed.error());
  config = std::move(*parsed);
}

util::Result<SpeakerDiarizationConfig> from_json_strict(const util::OrderedJson& value) {
  SpeakerDiarizationConfig config;
  const std::array<StrictField, 1> fields{{
      {"enabled", true,
       [&](const OrderedJson& v) -> util::Status {
         auto b = strict_bool(v);
         if (!b) return util::fail(b.error());
         config.enabled = *b;
         return util::ok();
       }},
  }};
  if (auto read = read_strict_object(value, "SpeakerDiarizationConfig", fields); !read) {
    return util::fail(read.error());
  }
  return config;
}

std::string to_file_text(const SpeakerDiarizationConfig& config) {
  return util::to_pretty(OrderedJson{{"enabled", config.enabled}});
}

util::OrderedJson to_answer(const SpeakerDiarizationConfig& config) {
  return OrderedJson{{"enabled", config.enabled}};
}

util::OrderedJson to_answer(const SpeakerDiarizationEffectiveConfig& config) {
  OrderedJson doc = OrderedJson::object();
  doc["preferenceEnabled"] = config.preference_enabled;
  doc["effectivelyEnabled"] = config.effectively_enabled;
  doc["configured"] = config.configured;
  return doc;
}

util::Result<SpeakerDiarizationConfig> get_speaker_diarization_config() {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  auto text = read_config_text(*path);
  if (!text) return util::fail("Failed to read speaker diarization config: " + text.error());
  if (!*text) return SpeakerDiarizationConfig{};
  auto value = parse_config_strict(**text);
  if (!value) return util::fail("Failed to parse speaker diarization config: " + value.error());
  auto config = from_json_strict(*value);
  if (!config) return util::fail("Failed to parse speaker diarization config: " + config.error());
  return config;
}

util::Status save_speaker_diarization_config(const SpeakerDiarizationConfig& config) {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  if (auto written = write_config_file(*path, util::unique_temp_name(FILE_NAME), to_file_text(config),
                                       "Failed to write speaker diarization config: ");
      !written) {
    return written;
  }
  CZ_INFO("Speaker diarization config saved successfully (enabled={})", config.enabled);
  return util::ok();
}

bool is_configured() {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

util::Result<SpeakerDiarizationEffectiveConfig> get_speaker_diarization_effective_config_inner() {
  auto config = get_speaker_diarization_config();
  if (!config) return util::fail(config.error());
  return SpeakerDiarizationEffectiveConfig{config->enabled, config->enabled, is_configured()};
}

util::Result<bool> is_speaker_diarization_effectively_enabled() {
  auto effective = get_speaker_diarization_effective_config_inner();
  if (!effective) return util::fail(effective.error());
  return effective->effectively_enabled;
}

namespace command {

util::Result<util::OrderedJson> get_speaker_diarization_config() {
  auto config = speaker_diarization::get_speaker_diarization_config();
  if (!config) return util::fail(config.error());
  return to_answer(*config);
}

util::Result<util::OrderedJson> save_speaker_diarization_config(const SpeakerDiarizationConfig& config) {
  if (auto saved = speaker_diarization::save_speaker_diarization_config(config); !saved) {
    return util::fail(saved.error());
  }
  return util::OrderedJson(nullptr);
}

util::Result<util::OrderedJson> get_speaker_diarization_effective_config() {
  auto effective = get_speaker_diarization_effective_config_inner();
  if (!effective) return util::fail(effective.error());
  return to_answer(*effective);
}

}  // namespace command
}  // namespace corvane::config::speaker_diarization
