// OpenRouter's models for the settings page: GET "/api/v1/models", with the user's key as a bearer token only
// when one is given, every model listed (no filter) with its name, context length and prices, cached for 72
// hours in this unit's process-wide cache (model_list.h tells the road, its errors and its concurrency).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/model_list.h"

namespace corvane::llm::openrouter {

struct OpenRouterModel {
  std::string id;
  std::string name;  // "Unknown" when the provider gives none
  std::optional<std::uint32_t> context_length;
  std::optional<std::string> prompt_price;
  std::optional<std::string> completion_price;
  bool operator==(const OpenRouterModel&) const = default;
};

util::OrderedJson to_json(const OpenRouterModel& model);

// The answer record (`data` of models with a required `id`, optional `name`, `context_length` (unsigned 32-bit),
// `top_provider` {`context_length`} and `pricing` {`prompt`, `completion`}), mapped; the top provider's context
// length wins over the model's own. The error is the reader's description.
util::Result<std::vector<OpenRouterModel>> read_models(const util::OrderedJson& answer);

util::Result<std::vector<OpenRouterModel>> list_models(const std::optional<std::string>& api_key,
                                                       const ListContext& context = {});
void clear_cache();

}  // namespace corvane::llm::openrouter
