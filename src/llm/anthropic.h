// Anthropic's chat models for the settings page: GET "/v1/models" with the user's key in "x-api-key" and the
// API version header, the ids beginning with "claude-", cached for 72 hours in this unit's process-wide cache
// (model_list.h tells the road, its errors and its concurrency).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "llm/model_list.h"

namespace corvane::llm::anthropic {

inline constexpr std::string_view API_VERSION = "2023-06-01";

struct AnthropicModel {
  std::string id;
  std::optional<std::string> display_name;
  bool operator==(const AnthropicModel&) const = default;
};

util::OrderedJson to_json(const AnthropicModel& model);

// The answer record (`data` of models with a required `id`, optional `display_name` and `created_at` texts),
// filtered and mapped; the error is the reader's description.
util::Result<std::vector<AnthropicModel>> read_models(const util::OrderedJson& answer);

util::Result<std::vector<AnthropicModel>> list_models(const std::optional<std::string>& api_key,
                                                      const ListContext& context = {});
void clear_cache();

}  // namespace corvane::llm::anthropic
