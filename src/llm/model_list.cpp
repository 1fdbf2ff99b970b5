/*
 * Holds the parts of a listing that do not depend on the record type. The template in the header
 * trims the key, hashes it for the cache, and on a miss calls fetch_list_document, whose document
 * goes to the provider's reader. The remaining helpers serve those readers and the providers'
 * specs. Nothing here keeps state between calls.
 */
#include "llm/model_list.h"

#include "net/provider_utils.h"
#include "util/json_fields.h"
#include "util/utf8.h"

namespace corvane::llm {

std::optional<std::string> usable_key(const std::optional<std::string>& api_key) {
  if (!api_key) return std::nullopt;
  // The trimmed text is a view into the caller's string, hence the copy on return.
  const auto trimmed = util::utf8_trim(*api_key);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace detail {

// With no key, the list is stored and looked up under 0.
std::uint64_t key_hash_of(const std::optional<std::string>& key) { return key ? net::hash_api_key(*key) : 0; }

std::chrono::steady_clock::time_point now_of(const ListContext& context) {
  return context.now ? context.now() : std::chrono::steady_clock::now();
}

util::Result<util::OrderedJson> fetch_list_document(const ListContext& context, std::string_view base_url,
                                                    std::string_view path, std::vector<net::HttpHeader> headers,
                                                    std::string_view fetch_failed_prefix,
                                                    std::string_view parse_failed_prefix) {
  std::shared_ptr<net::HttpClient> client = context.client;
  if (!client) {
    auto shared = net::llm_http_client();
    if (!shared) return util::fail(shared.error());
    client = *shared;
  }
  net::HttpRequest request;
  request.url = fmt::format("{}{}", base_url, path);
  request.headers = std::move(headers);
  auto sent = client->send(request);
  // No head arrived, so there is no status to judge and the fetch prefix applies.
  if (!sent && !sent.error().after_headers) {
    return util::fail(fmt::format("{}{}", fetch_failed_prefix, sent.error().message));
  }
  // The status of an answer whose body could not be read is known from its head; the body then counts as empty.
  const long status = sent ? sent->status : sent.error().status;
  if (status < 200 || status > 299) {
    return util::fail(net::extract_api_error_message(static_cast<std::uint16_t>(status), sent ? sent->body : ""));
  }
  // A 200 whose body broke off ends here as a parse failure; a 500 with the same trouble was
  // already answered by its status.
  if (!sent) return util::fail(fmt::format("{}{}", parse_failed_prefix, sent.error().message));
  auto document = util::parse_strict(sent->body);
  if (!document) return util::fail(fmt::format("{}{}", parse_failed_prefix, document.error()));
  return std::move(*document);
}

}  // namespace detail

// The pointer leads into `answer`, which must outlive its use.
util::Result<const util::OrderedJson*> answer_data(const util::OrderedJson& answer) {
  auto data = util::require_field(answer, "data");
  if (!data) return util::fail(data.error());
  if (!(*data)->is_array()) return util::fail(util::invalid_type(**data, "a sequence"));
  return *data;
}

std::vector<net::HttpHeader> bearer_headers(const std::optional<std::string>& key) {
  if (!key) return {};
  return {{"Authorization", "Bearer " + *key, true}};
}

util::OrderedJson text_or_null(const std::optional<std::string>& value) {
  return value ? util::OrderedJson(*value) : util::OrderedJson(nullptr);
}

}  // namespace corvane::llm
