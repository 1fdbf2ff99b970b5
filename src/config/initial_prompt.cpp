#include "config/initial_prompt.h"

#include <array>

#include "config/config_files.h"
#include "util/log.h"

namespace corvane::config::initial_prompt {
namespace {
constexpr std::string_view kLogTarget = "corvane::config::initial_prompt";
constexpr ConfigFile kFile{FILE_NAME, "initial prompt config"};
}  // namespace

void from_json(const util::OrderedJson& value, InitialPromptConfigData& config) {
  assign_or_throw(from_json_strict(value), config);
}

util::Result<InitialPromptConfigData> from_json_strict(const util::OrderedJson& value) {
  InitialPromptConfigData config;
  const std::array<StrictField, 2> fields{{
      strict_field("enabled", true, config.enabled, strict_bool),
      strict_field("default_prompt", true, config.default_prompt, strict_string),
  }};
  if (auto read = read_strict_object(value, "InitialPromptConfigData", fields); !read) return util::fail(read.error());
  return config;
}

InitialPromptConfigData from_file_value(const util::OrderedJson& value) {
  InitialPromptConfigData config;
  config.enabled = key_bool(value, "enabled").value_or(false);
  config.default_prompt = key_string(value, "default_prompt").value_or(std::string(DEFAULT_PROMPT));
  return config;
}

std::string to_file_text(const InitialPromptConfigData& config) {
  Json doc = Json::object();
  doc["default_prompt"] = config.default_prompt;
  doc["enabled"] = config.enabled;
  return util::to_pretty(doc);
}

util::OrderedJson to_answer(const InitialPromptConfigData& config) {
  OrderedJson doc = OrderedJson::object();
  doc["enabled"] = config.enabled;
  doc["default_prompt"] = config.default_prompt;
  return doc;
}

util::Result<InitialPromptConfigData> get_initial_prompt_config() {
  return load_config_record(kFile, ConfigParse::PerKey, InitialPromptConfigData{}, from_file_value);
}

util::Status save_initial_prompt_config(const InitialPromptConfigData& config) {
  CZ_INFO("Saving initial prompt config: enabled={}", config.enabled);
  auto written = save_config_record(kFile, ConfigParse::PerKey, to_file_text(config), from_file_value);
  if (!written) return written;
  CZ_INFO("Initial prompt config saved successfully");
  return util::ok();
}

namespace command {

util::Result<util::OrderedJson> get_initial_prompt_config() {
  return record_answer(initial_prompt::get_initial_prompt_config());
}

util::Result<util::OrderedJson> save_initial_prompt_config(const InitialPromptConfigData& config) {
  return null_answer(initial_prompt::save_initial_prompt_config(config));
}

}  // namespace command
}  // namespace corvane::config::initial_prompt
