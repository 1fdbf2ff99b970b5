/*
 * Supplies what is particular to Anthropic, namely address, headers, error texts and answer
 * reader, to a shared catalogue that does the listing. Both list_models and clear_cache go through
 * the same catalogue object, so clearing affects later listings. The catalogue is given
 * read_models to turn an answer into models.
 */
#include "llm/anthropic.h"

#include "net/provider_utils.h"
#include "util/json_fields.h"
#include "util/utf8.h"

namespace corvane::llm::anthropic {
namespace {

ProviderCatalogue<AnthropicModel>& catalogue() {
  // Built on first use; C++ makes this initialisation thread-safe.
  static ProviderCatalogue<AnthropicModel> made(ListSpec<AnthropicModel>{
      .word = "Anthropic",
      .path = "/v1/models",
      .default_base_url = [] { return net::provider_hosts().anthropic; },
      .headers =
          [](const std::optional<std::string>& key) {
            // A missing key is sent as an empty header value, not refused here.
            return std::vector<net::HttpHeader>{{"x-api-key", key.value_or(""), true},
                                                {"anthropic-version", std::string(API_VERSION), false}};
          },
      .read = read_models,
      .fetch_failed_prefix = "Failed to fetch Anthropic models: ",
      .parse_failed_prefix = "Failed to parse Anthropic response: ",
      .empty_text = "No chat models returned from Anthropic API",
  });
  return made;
}

}  // namespace

util::OrderedJson to_json(const AnthropicModel& model) {
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = model.id;
  out["display_name"] = text_or_null(model.display_name);
  return out;
}

util::Result<std::vector<AnthropicModel>> read_models(const util::OrderedJson& answer) {
  auto data = answer_data(answer);
  if (!data) return util::fail(data.error());
  std::vector<AnthropicModel> models;
  // Fields are checked before the name filter, so one malformed entry fails the whole list, even
  // if its id would have been filtered out.
  for (const auto& item : **data) {
    auto id = util::field_string(item, "id");
    if (!id) return util::fail(id.error());
    auto display_name = util::optional_string(item, "display_name");
    if (!display_name) return util::fail(display_name.error());
    // Checked for its type only; the value is not kept.
    if (auto created = util::optional_string(item, "created_at"); !created) return util::fail(created.error());
    // Lower-casing serves the test alone: "Claude-X" passes and keeps its spelling.
    if (util::utf8_to_lower(*id).starts_with("claude-")) models.push_back({std::move(*id), std::move(*display_name)});
  }
  return models;
}

util::Result<std::vector<AnthropicModel>> list_models(const std::optional<std::string>& api_key,
                                                      const ListContext& context) {
  return catalogue().list(api_key, context);
}

void clear_cache() { catalogue().clear(); }

}  // namespace corvane::llm::anthropic
