// The custom-words list of the transcription's text correction, kept in "custom_words.json": a switch, a matching
// threshold and the user's words, each with an optional category and threshold. The file is built as a generic
// object (keys sorted, f32 numbers widened, every word with all three keys); reading it is lenient, key by key,
// while a command argument is read strictly. Start-up writes the default list when the file is missing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane::config::custom_words {

inline constexpr std::string_view FILE_NAME = "custom_words.json";

struct CustomWordData {
  std::string word;
  std::optional<std::string> category;
  std::optional<float> threshold;
  bool operator==(const CustomWordData&) const = default;
};

struct CustomWordsConfigData {
  bool enabled = true;
  float matching_threshold = 0.2f;
  std::vector<CustomWordData> words;
  bool operator==(const CustomWordsConfigData&) const = default;
};

// Enabled, 0.2, and the words "Corvane" (0.3) and "Vellaros" (0.18) without categories.
CustomWordsConfigData default_config();

// The strict reader of a command argument: `enabled`, `matching_threshold` and `words` required, each word needs
// `word`; `category` and `threshold` may be absent or null; other keys are ignored.
util::Result<CustomWordsConfigData> from_json_strict(const util::OrderedJson& value);
// The command dispatcher's decoder of the argument (found by argument-dependent lookup): throws
// std::invalid_argument carrying from_json_strict's message.
void from_json(const util::OrderedJson& value, CustomWordsConfigData& config);

// The per-key reading of a parsed file (never fails; see the header comment).
CustomWordsConfigData from_file_value(const util::OrderedJson& value);

// The file's bytes and the compact answer's value.
std::string to_file_text(const CustomWordsConfigData& config);
util::OrderedJson to_answer(const CustomWordsConfigData& config);

// The record of the file, or the default record when the file is missing. Errors: the path error,
// "Failed to read custom words config: {}", "Failed to parse custom words config: {}".
util::Result<CustomWordsConfigData> get_custom_words_config();

// Replaces the file (durably). Errors: the path error, "Failed to create config directory: {}",
// "Failed to write custom words config: {}".
util::Status save_custom_words_config(const CustomWordsConfigData& config);

// Start-up: writes the default record when the file is missing.
util::Status initialize_custom_words_config();

// Command handlers: the answer's JSON value, or the error text.
namespace command {
util::Result<util::OrderedJson> get_custom_words_config();
util::Result<util::OrderedJson> save_custom_words_config(const CustomWordsConfigData& config);
}  // namespace command

}  // namespace corvane::config::custom_words
