#include "config/initial_prompt.h"

#include <array>
#include <stdexcept>

#include "config/app_paths.h"
#include "config/config_files.h"
#include "util/durable_write.h"
#include "util/log.h"

namespace corvane::config::initial_prompt {
namespace {
constexpr std::string_view kLogTarget = "corvane::config::initial_prompt";
}  // namespace

void from_json(const util::OrderedJson& value, InitialPromptConfigData& config) {
  auto parsed = from_json_strict(value);
  if (!parsed) throw std::invalid_argument(parsed.error());
  config = std::move(*parsed);
}

util::Result<InitialPromptConfigData> from_json_strict(const util::OrderedJson& value) {
  InitialPromptConfigData config;
  const std::array<StrictField, 2> fields{{
      {"enabled", true,
       [&](const OrderedJson& v) -> util::Status {
         auto b = strict_bool(v);
         if (!b) return util::fail(b.error());
         config.enabled = *b;
         return util::ok();
       }},
      {"default_prompt", true,
       [&](const OrderedJson& v) -> util::Status {
         auto s = strict_string(v);
         if (!s) return util::fail(s.error());
         config.default_prompt = *s;
         return util::ok();
       }},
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
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  auto text = read_config_text(*path);
  if (!text) return util::fail("Failed to read initial prompt config: " + text.error());
  if (!*text) return InitialPromptConfigData{};
  auto value = parse_config_value(**text);
  if (!value) return util::fail("Failed to parse initial prompt config: " + value.error());
  return from_file_value(*value);
}

util::Status save_initial_prompt_config(const InitialPromptConfigData& config) {
  CZ_INFO("Saving initial prompt config: enabled={}", config.enabled);
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  if (auto written = write_config_file(*path, util::unique_temp_name(FILE_NAME), to_file_text(config),
                                       "Failed to write initial prompt config: ");
      !written) {
    return written;
  }
  CZ_INFO("Initial prompt config saved successfully");
  return util::ok();
}

namespace command {

util::Result<util::OrderedJson> get_initial_prompt_config() {
  auto config = initial_prompt::get_initial_prompt_config();
  if (!config) return util::fail(config.error());
  return to_answer(*config);
}

util::Result<util::OrderedJson> save_initial_prompt_config(const InitialPromptConfigData& config) {
  if (auto saved = initial_prompt::save_initial_prompt_config(config); !saved) return util::fail(saved.error());
  return util::OrderedJson(nullptr);
}

}  // namespace command
}  // namespace corvane::config::initial_prompt
