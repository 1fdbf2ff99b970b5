// The catalogue of the four built-in summary models (GGUF files run by the llama-helper program): their names,
// files, download sources, sampling values, stop texts and context sizes, the location of a model's file under the
// application-data folder, and the chat templates that turn a system and a user prompt into one prompt text.
//
// Errors: "Unknown model: {name}" (get_model_path), "Unknown template: {name}" (format_prompt). Nothing here
// touches the file system or the network. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvane::llm {

struct SamplingParams {
  float temperature = 0.0f;
  std::int32_t top_k = 1;
  float top_p = 1.0f;
  float presence_penalty = 0.0f;
  float repeat_penalty = 1.0f;
  std::int32_t penalty_last_n = 0;
  std::vector<std::string> stop_tokens;
};

struct ModelDef {
  std::string name;  // the model's key everywhere (settings, commands, gateway)
  std::string display_name;
  std::string gguf_file;  // file name in the models folder
  std::string template_name;  // chat template for format_prompt
  std::string download_url;  // "" when the source has no address
  SamplingParams sampling;
  std::string description;
  std::string provider_name;
  std::optional<std::string> fallback_url;  // "" when the source has no address
  std::uint64_t size_mb = 0;  // expected size in MiB
  std::uint32_t context_size = 0;  // tokens
};

// Where one model's file is fetched: a first and a second address, "" where a source has no address (skipped).
struct DownloadSources {
  std::string primary;
  std::string fallback;
};
using DownloadSourceTable = std::map<std::string, DownloadSources, std::less<>>;

// The one table of download sources by model name. Only the public model hub has an address here (its download
// form: "https://huggingface.co/<repository>/resolve/main/<file>"); the maker's server and mirror have none.
const DownloadSourceTable& built_in_download_sources();

// The four entries, a fresh copy on every call, in catalogue order.
std::vector<ModelDef> get_available_models();
// The entry whose name equals `name` byte for byte, or none.
std::optional<ModelDef> get_model_by_name(std::string_view name);
// <app_data_dir>/models/summary/<gguf_file>; does not look at the file.
util::Result<std::filesystem::path> get_model_path(const std::filesystem::path& app_data_dir, std::string_view name);
// The prompt text of `template_name` ("gemma3", "gemma3n", "lfm2_transcript", "qwen3.5_nonthinking") with both
// prompts put in. The system prompt is substituted first, so a "{user_prompt}" inside it is replaced too. The
// turn markers of the templates are removed from both prompts beforehand, so a transcript cannot end its own turn.
util::Result<std::string> format_prompt(std::string_view template_name, std::string_view system_prompt,
                                        std::string_view user_prompt);

}  // namespace corvane::llm
