/*
 * Lists OpenAI's chat models by handing a description of the provider to a shared catalogue type,
 * which does the request and the caching. The catalogue calls read_models on a parsed answer, and
 * that keeps the ids is_chat_model accepts. list_models and clear_cache go to the same catalogue()
 * object, so a clear affects what later lists find.
 */
#include "llm/openai.h"

#include <array>

#include "net/provider_utils.h"
#include "util/json_fields.h"
#include "util/utf8.h"

namespace corvane::llm::openai {
namespace {

// Built on the first call, which C++ makes thread-safe. List and clear must share this object,
// since it holds the cache.
ProviderCatalogue<OpenAIModel>& catalogue() {
  static ProviderCatalogue<OpenAIModel> made(ListSpec<OpenAIModel>{
      .word = "OpenAI",
      .path = "/v1/models",
      .default_base_url = [] { return net::provider_hosts().openai; },
      .headers = bearer_headers,
      .read = read_models,
      .fetch_failed_prefix = "Failed to fetch OpenAI models: ",
      .parse_failed_prefix = "Failed to parse OpenAI response: ",
      .empty_text = "No chat models returned from OpenAI API",
  });
  return made;
}

}  // namespace

util::OrderedJson to_json(const OpenAIModel& model) {
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = model.id;
  return out;
}

bool is_chat_model(std::string_view id) {
  const std::string lower = util::utf8_to_lower(id);
  constexpr std::array<std::string_view, 5> prefixes = {"gpt-", "o1-", "o3-", "o4-", "chatgpt-"};
  constexpr std::array<std::string_view, 9> excluded = {"embedding", "tts",      "whisper",  "dall-e", "babbage",
                                                        "davinci",   "instruct", "realtime", "audio"};
  bool prefixed = false;
  for (auto p : prefixes) prefixed = prefixed || lower.starts_with(p);
  if (!prefixed) return false;
  // "gpt-4o-audio-preview" passes the prefix test but is refused here for "audio"; the search
  // covers the whole id, so a word counts wherever it stands.
  for (auto word : excluded) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

util::Result<std::vector<OpenAIModel>> read_models(const util::OrderedJson& answer) {
  auto data = answer_data(answer);
  if (!data) return util::fail(data.error());
  std::vector<OpenAIModel> models;
  for (const auto& item : **data) {
    auto id = util::field_string(item, "id");
    if (!id) return util::fail(id.error());
    // Neither text is kept, but a model lacking one fails the whole answer, even if its id would
    // be filtered out.
    for (std::string_view key : {"object", "owned_by"}) {
      if (auto text = util::field_string(item, key); !text) return util::fail(text.error());
    }
    if (is_chat_model(*id)) models.push_back({std::move(*id)});
  }
  return models;
}

util::Result<std::vector<OpenAIModel>> list_models(const std::optional<std::string>& api_key,
                                                   const ListContext& context) {
  return catalogue().list(api_key, context);
}

void clear_cache() { catalogue().clear(); }

}  // namespace corvane::llm::openai
