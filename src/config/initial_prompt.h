// The transcription's initial prompt, kept in "initial_prompt.json": a switch and a default prompt text. The file is
// a generic object (keys sorted: `default_prompt`, `enabled`); reading it is lenient, key by key, a command argument
// is read strictly. The file is written only by a save.
#pragma once

#include <string>

#include "util/json.h"
#include "util/result.h"

namespace corvane::config::initial_prompt {

inline constexpr std::string_view FILE_NAME = "initial_prompt.json";
inline constexpr std::string_view DEFAULT_PROMPT = "Meeting discussion with team members.";

struct InitialPromptConfigData {
  bool enabled = false;
  std::string default_prompt = std::string(DEFAULT_PROMPT);
  bool operator==(const InitialPromptConfigData&) const = default;
};

// Strict reader of a command argument: `enabled` and `default_prompt` required.
util::Result<InitialPromptConfigData> from_json_strict(const util::OrderedJson& value);
// The command dispatcher's decoder of the argument (found by argument-dependent lookup): throws
// std::invalid_argument carrying from_json_strict's message.
void from_json(const util::OrderedJson& value, InitialPromptConfigData& config);
// Per-key reading of a parsed file: `enabled` only when it is the boolean true; a string prompt, else the default.
InitialPromptConfigData from_file_value(const util::OrderedJson& value);

std::string to_file_text(const InitialPromptConfigData& config);
util::OrderedJson to_answer(const InitialPromptConfigData& config);

// Errors: the path error, "Failed to read initial prompt config: {}", "Failed to parse initial prompt config: {}".
util::Result<InitialPromptConfigData> get_initial_prompt_config();
// Errors: the path error, "Failed to create config directory: {}", "Failed to write initial prompt config: {}".
util::Status save_initial_prompt_config(const InitialPromptConfigData& config);

namespace command {
util::Result<util::OrderedJson> get_initial_prompt_config();
util::Result<util::OrderedJson> save_initial_prompt_config(const InitialPromptConfigData& config);
}  // namespace command

}  // namespace corvane::config::initial_prompt
