#include "config/custom_words.h"

#include <array>

#include "config/app_paths.h"
#include "config/config_files.h"
#include "util/log.h"

namespace corvane::config::custom_words {
namespace {

constexpr std::string_view kLogTarget = "corvane::config::custom_words";
constexpr ConfigFile kFile{FILE_NAME, "custom words config"};

util::Result<CustomWordData> word_from_json_strict(const OrderedJson& value) {
  CustomWordData word;
  const std::array<StrictField, 3> fields{{
      strict_field("word", true, word.word, strict_string),
      nullable_field("category", word.category, strict_string),
      nullable_field("threshold", word.threshold, strict_f32),
  }};
  if (auto read = read_strict_object(value, "CustomWordData", fields); !read) return util::fail(read.error());
  return word;
}

}  // namespace

CustomWordsConfigData default_config() {
  return CustomWordsConfigData{
      .enabled = true,
      .matching_threshold = 0.2f,
      .words = {{"Corvane", std::nullopt, 0.3f}, {"Vellaros", std::nullopt, 0.18f}},
  };
}

void from_json(const util::OrderedJson& value, CustomWordsConfigData& config) {
  assign_or_throw(from_json_strict(value), config);
}

util::Result<CustomWordsConfigData> from_json_strict(const util::OrderedJson& value) {
  CustomWordsConfigData config;
  const std::array<StrictField, 3> fields{{
      strict_field("enabled", true, config.enabled, strict_bool),
      strict_field("matching_threshold", true, config.matching_threshold, strict_f32),
      {"words", true,
       [&](const OrderedJson& v) -> util::Status {
         if (!v.is_array()) return util::fail(invalid_type(v, "a sequence"));
         config.words.clear();
         for (const auto& element : v) {
           auto word = word_from_json_strict(element);
           if (!word) return util::fail(word.error());
           config.words.push_back(std::move(*word));
         }
         return util::ok();
       }},
  }};
  if (auto read = read_strict_object(value, "CustomWordsConfigData", fields); !read) return util::fail(read.error());
  return config;
}

CustomWordsConfigData from_file_value(const util::OrderedJson& value) {
  CustomWordsConfigData config;
  config.enabled = key_bool(value, "enabled").value_or(true);
  config.matching_threshold = key_f32(value, "matching_threshold").value_or(0.2f);
  if (value.is_object()) {
    auto it = value.find("words");
    if (it != value.end() && it->is_array()) {
      for (const auto& element : *it) {
        auto word = key_string(element, "word");
        if (!word) continue;
        config.words.push_back({*word, key_string(element, "category"), key_f32(element, "threshold")});
      }
    }
  }
  return config;
}

std::string to_file_text(const CustomWordsConfigData& config) {
  Json words = Json::array();
  for (const auto& w : config.words) {
    Json word = Json::object();
    word["word"] = w.word;
    word["category"] = w.category ? Json(*w.category) : Json(nullptr);
    word["threshold"] = w.threshold ? f32_file_value(*w.threshold) : Json(nullptr);
    words.push_back(std::move(word));
  }
  Json doc = Json::object();
  doc["enabled"] = config.enabled;
  doc["matching_threshold"] = f32_file_value(config.matching_threshold);
  doc["words"] = std::move(words);
  return util::to_pretty(doc);
}

util::OrderedJson to_answer(const CustomWordsConfigData& config) {
  OrderedJson words = OrderedJson::array();
  for (const auto& w : config.words) {
    OrderedJson word = OrderedJson::object();
    word["word"] = w.word;
    word["category"] = w.category ? OrderedJson(*w.category) : OrderedJson(nullptr);
    word["threshold"] = w.threshold ? f32_answer_value(*w.threshold) : OrderedJson(nullptr);
    words.push_back(std::move(word));
  }
  OrderedJson doc = OrderedJson::object();
  doc["enabled"] = config.enabled;
  doc["matching_threshold"] = f32_answer_value(config.matching_threshold);
  doc["words"] = std::move(words);
  return doc;
}

util::Result<CustomWordsConfigData> get_custom_words_config() {
  return load_config_record(kFile, ConfigParse::PerKey, default_config(), from_file_value);
}

util::Status save_custom_words_config(const CustomWordsConfigData& config) {
  CZ_INFO("Saving custom words config: {} words", config.words.size());
  // Durable replacement: a save cut short never leaves a truncated file that every reader would refuse.
  auto written = save_config_record(kFile, ConfigParse::PerKey, to_file_text(config), from_file_value);
  if (!written) return written;
  CZ_INFO("Custom words config saved successfully");
  return util::ok();
}

util::Status initialize_custom_words_config() {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  std::error_code ec;
  if (std::filesystem::exists(*path, ec)) {
    CZ_DEBUG("Custom words config already exists, skipping initialization");
    return util::ok();
  }
  CZ_INFO("Custom words config not found, creating with defaults...");
  if (auto saved = save_custom_words_config(default_config()); !saved) return saved;
  CZ_DEBUG("Custom words config initialized successfully");
  return util::ok();
}

namespace command {

util::Result<util::OrderedJson> get_custom_words_config() {
  return record_answer(custom_words::get_custom_words_config());
}

util::Result<util::OrderedJson> save_custom_words_config(const CustomWordsConfigData& config) {
  return null_answer(custom_words::save_custom_words_config(config));
}

}  // namespace command
}  // namespace corvane::config::custom_words
