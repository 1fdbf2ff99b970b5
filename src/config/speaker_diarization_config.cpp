/*
 * Loads, saves and answers a record with one switch. The strict reader from_json_strict serves
 * both directions: from_json uses it for a command argument, and the shared load and save helpers
 * receive it along with the file's description. The effective view builds on the plain getter and
 * adds whether the file exists, and the functions in command turn these results into JSON answers.
 */
#include "config/speaker_diarization_config.h"

#include <array>

#include "config/app_paths.h"
#include "config/config_files.h"
#include "util/log.h"

namespace corvane::config::speaker_diarization {
namespace {
constexpr std::string_view kLogTarget = "corvane::config::speaker_diarization";
constexpr ConfigFile kFile{FILE_NAME, "speaker diarization config"};
}  // namespace

void from_json(const util::OrderedJson& value, SpeakerDiarizationConfig& config) {
  assign_or_throw(from_json_strict(value), config);
}

util::Result<SpeakerDiarizationConfig> from_json_strict(const util::OrderedJson& value) {
  SpeakerDiarizationConfig config;
  // read_strict_object is not handed config itself; the row carries the destination, so the value
  // lands in config through the table.
  const std::array<StrictField, 1> fields{{
      strict_field("enabled", true, config.enabled, strict_bool),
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
  // The default record passed here has enabled false, which is what makes a missing file read as
  // off.
  return load_config_record(kFile, ConfigParse::Strict, SpeakerDiarizationConfig{}, from_json_strict);
}

util::Status save_speaker_diarization_config(const SpeakerDiarizationConfig& config) {
  auto written = save_config_record(kFile, ConfigParse::Strict, to_file_text(config), from_json_strict);
  if (!written) return written;
  CZ_INFO("Speaker diarization config saved successfully (enabled={})", config.enabled);
  return util::ok();
}

bool is_configured() {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return false;
  // With the error_code a failed lookup reads as not configured instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

util::Result<SpeakerDiarizationEffectiveConfig> get_speaker_diarization_effective_config_inner() {
  auto config = get_speaker_diarization_config();
  if (!config) return util::fail(config.error());
  // Both switches take the stored preference, so they are equal here. A file with enabled true
  // gives true, true, true; no file gives false, false, false.
  return SpeakerDiarizationEffectiveConfig{config->enabled, config->enabled, is_configured()};
}

util::Result<bool> is_speaker_diarization_effectively_enabled() {
  auto effective = get_speaker_diarization_effective_config_inner();
  if (!effective) return util::fail(effective.error());
  return effective->effectively_enabled;
}

namespace command {

util::Result<util::OrderedJson> get_speaker_diarization_config() {
  // The qualified name is needed: unqualified, it would find this function in command and call
  // itself.
  return record_answer(speaker_diarization::get_speaker_diarization_config());
}

util::Result<util::OrderedJson> save_speaker_diarization_config(const SpeakerDiarizationConfig& config) {
  return null_answer(speaker_diarization::save_speaker_diarization_config(config));
}

util::Result<util::OrderedJson> get_speaker_diarization_effective_config() {
  return record_answer(get_speaker_diarization_effective_config_inner());
}

}  // namespace command
}  // namespace corvane::config::speaker_diarization
