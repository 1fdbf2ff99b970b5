/*
 * Lists OpenRouter's models through a shared catalogue type that is configured here and holds the
 * cache. For a parsed answer the catalogue calls read_models, which turns the records into models
 * one by one with read_model and gives up at the first bad one. list_models and clear_cache work
 * on the same catalogue() object, and to_json shapes a model for output.
 */
#include "llm/openrouter.h"

#include "net/provider_utils.h"
#include "util/json_fields.h"

namespace corvane::llm::openrouter {
namespace {

// One static object for the process, built at the first call; list and clear must share it because
// the cache lives inside.
ProviderCatalogue<OpenRouterModel>& catalogue() {
  static ProviderCatalogue<OpenRouterModel> made(ListSpec<OpenRouterModel>{
      .word = "OpenRouter",
      .path = "/api/v1/models",
      .default_base_url = [] { return net::provider_hosts().openrouter; },
      .key_required = false,
      .headers = bearer_headers,
      .read = read_models,
      .fetch_failed_prefix = "Failed to make HTTP request: ",
      .parse_failed_prefix = "Failed to parse JSON response: ",
      .empty_text = "No models returned from OpenRouter API",
      .announce_fetch = false,
  });
  return made;
}

// An optional nested record: none when missing or null; an error when it is not an object.
util::Result<const util::OrderedJson*> optional_object(const util::OrderedJson& item, std::string_view key,
                                                       std::string_view record) {
  // The result points into item instead of copying from it, so it is valid only while the answer
  // is. Callers must tell three outcomes apart: an error, a null pointer for an absent record, and
  // a record.
  auto found = item.find(std::string(key));
  if (found == item.end() || found->is_null()) return nullptr;
  if (!found->is_object()) return util::fail(util::invalid_type(*found, record));
  return &*found;
}

util::Result<OpenRouterModel> read_model(const util::OrderedJson& item) {
  auto id = util::field_string(item, "id");
  if (!id) return util::fail(id.error());
  auto name = util::optional_string(item, "name");
  if (!name) return util::fail(name.error());
  auto own_length = util::optional_u32(item, "context_length");
  if (!own_length) return util::fail(own_length.error());
  auto top = optional_object(item, "top_provider", "struct TopProvider");
  if (!top) return util::fail(top.error());
  // Stays empty when top_provider is absent or gives no length, which lets the model's own length
  // through at the end. With 128000 there and 200000 on the model the result is 128000; without
  // the former it is 200000.
  std::optional<std::uint32_t> top_length;
  if (*top) {
    auto length = util::optional_u32(**top, "context_length");
    if (!length) return util::fail(length.error());
    top_length = *length;
  }
  auto pricing = optional_object(item, "pricing", "struct Pricing");
  if (!pricing) return util::fail(pricing.error());
  std::optional<std::string> prompt, completion;
  if (*pricing) {
    auto p = util::optional_string(**pricing, "prompt");
    if (!p) return util::fail(p.error());
    auto c = util::optional_string(**pricing, "completion");
    if (!c) return util::fail(c.error());
    prompt = std::move(*p);
    completion = std::move(*c);
  }
  return OpenRouterModel{std::move(*id), name->value_or("Unknown"), top_length ? top_length : *own_length,
                         std::move(prompt), std::move(completion)};
}

}  // namespace

// Absent values are written as null instead of being left out, so the object has the same five
// keys for every model.
util::OrderedJson to_json(const OpenRouterModel& model) {
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = model.id;
  out["name"] = model.name;
  out["context_length"] = model.context_length ? util::OrderedJson(*model.context_length) : util::OrderedJson(nullptr);
  out["prompt_price"] = text_or_null(model.prompt_price);
  out["completion_price"] = text_or_null(model.completion_price);
  return out;
}

util::Result<std::vector<OpenRouterModel>> read_models(const util::OrderedJson& answer) {
  auto data = answer_data(answer);
  if (!data) return util::fail(data.error());
  std::vector<OpenRouterModel> models;
  for (const auto& item : **data) {
    auto model = read_model(item);
    if (!model) return util::fail(model.error());
    models.push_back(std::move(*model));
  }
  return models;
}

util::Result<std::vector<OpenRouterModel>> list_models(const std::optional<std::string>& api_key,
                                                       const ListContext& context) {
  return catalogue().list(api_key, context);
}

void clear_cache() { catalogue().clear(); }

}  // namespace corvane::llm::openrouter
