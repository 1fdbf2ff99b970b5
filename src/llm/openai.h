// OpenAI's chat models for the settings page: GET "/v1/models" with the user's key as a bearer token, the ids
// that pass `is_chat_model`, cached for 72 hours in this unit's process-wide cache (model_list.h tells the road,
// its errors and its concurrency).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/model_list.h"

namespace corvane::llm::openai {

struct OpenAIModel {
  std::string id;
  bool operator==(const OpenAIModel&) const = default;
};

util::OrderedJson to_json(const OpenAIModel& model);

// A chat model: the lower-cased id begins with "gpt-", "o1-", "o3-", "o4-" or "chatgpt-" and names no
// embedding, speech, image, completion-only, realtime or audio model.
bool is_chat_model(std::string_view id);

// The answer record (`data` of models with `id`, `object` and `owned_by`, all required texts), filtered and
// mapped; the error is the reader's description.
util::Result<std::vector<OpenAIModel>> read_models(const util::OrderedJson& answer);

util::Result<std::vector<OpenAIModel>> list_models(const std::optional<std::string>& api_key,
                                                   const ListContext& context = {});
void clear_cache();

}  // namespace corvane::llm::openai
