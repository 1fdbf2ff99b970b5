/*
 * Plugs Groq into the shared listing road: a spec supplies the host, route, bearer header and
 * reader, and a function-local static joins it to one cache. Both list_models and clear_cache go
 * through that static, so a clear empties the entry a listing filled. The reader sees a document
 * only after a 2xx status, and the shared code puts the parse prefix before its error text.
 */
#include "llm/groq.h"

#include <array>

#include "net/provider_utils.h"
#include "util/json_fields.h"
#include "util/utf8.h"

namespace corvane::llm::groq {
namespace {

ProviderCatalogue<GroqModel>& catalogue() {
  static ProviderCatalogue<GroqModel> made(ListSpec<GroqModel>{
      .word = "Groq",
      .path = "/openai/v1/models",
      .default_base_url = [] { return net::provider_hosts().groq; },
      .headers = bearer_headers,
      .read = read_models,
      .fetch_failed_prefix = "Failed to fetch Groq models: ",
      .parse_failed_prefix = "Failed to parse Groq response: ",
      .empty_text = "No chat models returned from Groq API",
  });
  return made;
}

}  // namespace

util::OrderedJson to_json(const GroqModel& model) {
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = model.id;
  out["owned_by"] = text_or_null(model.owned_by);
  return out;
}

bool is_chat_model(std::string_view id) {
  const std::string lower = util::utf8_to_lower(id);
  // Matched anywhere in the lowered id, so "My-Whisper-2" is dropped.
  constexpr std::array<std::string_view, 4> excluded = {"whisper", "embed", "guard", "tool-use"};
  for (auto word : excluded) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

util::Result<std::vector<GroqModel>> read_models(const util::OrderedJson& answer) {
  auto data = answer_data(answer);
  if (!data) return util::fail(data.error());
  std::vector<GroqModel> models;
  for (const auto& item : **data) {
    auto id = util::field_string(item, "id");
    if (!id) return util::fail(id.error());
    // Only the presence and type of `object` matter; its value is not kept.
    if (auto object = util::field_string(item, "object"); !object) return util::fail(object.error());
    auto owned_by = util::optional_string(item, "owned_by");
    if (!owned_by) return util::fail(owned_by.error());
    // The filter runs after the field checks, so a malformed record fails the whole list even if
    // its id would be dropped.
    if (is_chat_model(*id)) models.push_back({std::move(*id), std::move(*owned_by)});
  }
  return models;
}

util::Result<std::vector<GroqModel>> list_models(const std::optional<std::string>& api_key,
                                                 const ListContext& context) {
  return catalogue().list(api_key, context);
}

void clear_cache() { catalogue().clear(); }

}  // namespace corvane::llm::groq
