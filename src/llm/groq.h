// Groq's chat models for the settings page: GET "/openai/v1/models" with the user's key as a bearer token, the
// ids that pass `is_chat_model`, cached for 72 hours in this unit's process-wide cache (model_list.h tells the
// road, its errors and its concurrency).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/model_list.h"

namespace corvane::llm::groq {

struct GroqModel {
  std::string id;
  std::optional<std::string> owned_by;
  bool operator==(const GroqModel&) const = default;
};

util::OrderedJson to_json(const GroqModel& model);

// A chat model: the lower-cased id names no speech, embedding, guard or tool-use model.
bool is_chat_model(std::string_view id);

// The answer record (`data` of models with required `id` and `object` texts and an optional `owned_by`),
// filtered and mapped; the error is the reader's description.
util::Result<std::vector<GroqModel>> read_models(const util::OrderedJson& answer);

util::Result<std::vector<GroqModel>> list_models(const std::optional<std::string>& api_key,
                                                 const ListContext& context = {});
void clear_cache();

}  // namespace corvane::llm::groq
