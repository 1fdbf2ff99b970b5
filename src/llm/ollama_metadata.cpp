/*
 * Derives a model's context size from the answer to a POST to "/api/show" and caches it under a
 * time-to-live. `fetch_model_info` has the body checked by `read_show_response`, then tries the
 * sources one after another and stops at the first that yields a number; a status outside 200 to
 * 299 goes to `get_fallback_metadata` instead. The cache wraps that call: a look-up under a shared
 * lock, the fetch with no lock held, then a store under an exclusive lock. Its clock and fetch
 * function can be replaced through the constructor.
 */
#include "llm/ollama_metadata.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <mutex>
#include <utility>

#include "llm/ollama_server.h"
#include "util/json_fields.h"
#include "util/log.h"
#include "util/regex.h"
#include "util/utf8.h"

namespace corvane::llm::ollama {
namespace {

constexpr std::string_view kLogTarget = "corvane::llm::ollama_metadata";
// Kept out of the table so that `family_table_hit` can report "no match"; `fetch_model_info` logs
// a family default only for a real match.
constexpr std::uint64_t UNMATCHED_FAMILY_CONTEXT = 30000;

struct FamilySize {
  std::string_view substring;
  std::uint64_t size;
};
// The first matching row wins. Only the searched text is lower-cased, so a substring written here
// with a capital would not match.
constexpr std::array<FamilySize, 4> FAMILY_TABLE = {{
    {"codellama", 16384},
    {"neural-chat", 4096},
    {"phi", 16384},
    {"tinyllama", 2048},
}};

std::optional<std::uint64_t> family_table_hit(std::string_view text) {
  const std::string lower = util::utf8_to_lower(text);
  for (const auto& row : FAMILY_TABLE) {
    if (lower.find(row.substring) != std::string::npos) return row.size;
  }
  return std::nullopt;
}

// A member of the answer that must be a text when present (null counts as absent).
util::Result<std::string> optional_text(const util::OrderedJson& object, std::string_view key) {
  // The outer result fails on a wrong type, the inner optional is empty for an absent member. Both
  // an absent and an empty text come out as "", which is why callers test with `empty()`.
  auto value = util::optional_string(object, key);
  if (!value) return util::fail(value.error());
  return value->value_or("");
}

// The defaults stand for absent members: with an empty `model_info` object and an empty
// `modelfile`, both look-ups find nothing and the family table decides.
struct ShowResponse {
  std::string modelfile;
  std::string family;
  std::string parameter_size;
  util::OrderedJson model_info = util::OrderedJson::object();
};

// All or nothing: one member of the wrong type fails the whole answer, even if another member
// holds a usable context size. `fetch_model_info` then returns an error, not the fallback.
util::Result<ShowResponse> read_show_response(std::string_view body) {
  auto document = util::parse_strict(body);
  if (!document) return util::fail(document.error());
  if (auto object = util::require_object(*document, "struct OllamaShowResponse"); !object) {
    return util::fail(object.error());
  }
  ShowResponse out;
  auto modelfile = optional_text(*document, "modelfile");
  if (!modelfile) return util::fail(modelfile.error());
  out.modelfile = std::move(*modelfile);
  if (auto details = document->find("details"); details != document->end() && !details->is_null()) {
    if (!details->is_object()) return util::fail(util::invalid_type(*details, "struct ModelDetails"));
    auto family = optional_text(*details, "family");
    if (!family) return util::fail(family.error());
    auto size = optional_text(*details, "parameter_size");
    if (!size) return util::fail(size.error());
    out.family = std::move(*family);
    out.parameter_size = std::move(*size);
  }
  if (auto info = document->find("model_info"); info != document->end() && !info->is_null()) {
    if (!info->is_object()) return util::fail(util::invalid_type(*info, "a map"));
    out.model_info = *info;
  }
  return out;
}

}  // namespace

std::uint64_t family_context_size(std::string_view text) {
  return family_table_hit(text).value_or(UNMATCHED_FAMILY_CONTEXT);
}

// With family "llama", a map of "llama.context_length" 8192 and "context_length" 4096 gives 8192,
// because the family's key is tried first.
std::optional<std::uint64_t> extract_context_from_model_info(const util::OrderedJson& model_info,
                                                             std::string_view family) {
  if (!model_info.is_object()) return std::nullopt;
  const std::array<std::string, 4> candidates = {fmt::format("{}.context_length", family),
                                                 fmt::format("{}.context_size", family), "context_length",
                                                 "context_size"};
  for (const auto& key : candidates) {
    auto found = model_info.find(key);
    if (found == model_info.end()) continue;
    std::optional<std::uint64_t> value;
    if (found->is_number_unsigned()) value = found->get<std::uint64_t>();
    // `is_number_integer` is true for unsigned values too. They are excluded here because one
    // above the signed 64-bit maximum would read as negative.
    if (found->is_number_integer() && !found->is_number_unsigned() && found->get<std::int64_t>() >= 0) {
      value = found->get<std::uint64_t>();
    }
    // A text, a fraction or a negative number under one key does not end the search; the next key
    // is tried.
    if (!value) continue;
    CZ_INFO("Found context size in model_info[{}]: {} tokens", key, *value);
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_num_ctx_from_modelfile(std::string_view modelfile) {
  // Static, so the pattern is compiled once, on the first call.
  static const util::Regex pattern(R"(PARAMETER\s+num_ctx\s+(\d+))");
  const std::string text = util::utf8_lossy(modelfile);
  if (auto match = pattern.find(text)) {
    const auto digits = match->group(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Both tests are needed: the error code catches overflow (99999999999999999999 exceeds 64
    // bits), the end pointer a number read only in part. Either way the caller goes on to the
    // family table.
    if (error == std::errc() && end == digits.data() + digits.size()) return value;
  }
  CZ_DEBUG("num_ctx not found in modelfile");
  return std::nullopt;
}

ModelMetadata get_fallback_metadata(const std::string& model) {
  ModelMetadata out;
  out.model_name = model;
  out.context_size = family_context_size(model);
  // Without a ":" `find` gives npos and `substr` takes the whole name. "phi3:mini" gives family
  // "phi3" and, through the "phi" row, 16384 tokens.
  out.family = model.substr(0, model.find(':'));
  out.parameter_size = "unknown";
  CZ_WARN("Using fallback metadata for {}: context_size={}", model, out.context_size);
  return out;
}

util::Result<ModelMetadata> fetch_model_info(const std::string& model, const std::optional<std::string>& endpoint,
                                             std::chrono::milliseconds timeout) {
  auto client = ollama_http_client();
  if (!client) return util::fail(fmt::format("Network error: {}", client.error()));
  const std::string address = server_address(endpoint);
  util::OrderedJson body = util::OrderedJson::object();
  body["name"] = model;
  body["verbose"] = true;
  auto request = json_request(net::HttpMethod::Post, address, "/api/show", util::to_compact(body));
  request.total_timeout = timeout;
  auto sent = (*client)->send(request);
  // Only a failure before the headers is a network error. Once a status has arrived, the status is
  // judged first, so a 404 whose body broke off still gets the fallback answer.
  if (!sent && !sent.error().after_headers) {
    const auto& error = sent.error();
    if (error.is_timeout()) return util::fail(fmt::format("Request timed out while fetching metadata for {}", model));
    if (error.is_connect()) return util::fail(fmt::format("Cannot connect to {}. Ollama server may not be running.", address));
    return util::fail(fmt::format("Network error: {}", error.message));
  }
  const long status = sent ? sent->status : sent.error().status;
  if (status < 200 || status > 299) return get_fallback_metadata(model);
  if (!sent) return util::fail(fmt::format("Failed to parse API response: {}", sent.error().message));
  auto show = read_show_response(sent->body);
  if (!show) return util::fail(fmt::format("Failed to parse API response: {}", show.error()));

  std::optional<std::uint64_t> size = extract_context_from_model_info(show->model_info, show->family);
  if (!size) size = parse_num_ctx_from_modelfile(show->modelfile);
  if (!size) {
    // The family, when given, replaces the name in the table test: family "llama" matches no row,
    // so "codellama:7b" reported with it gets 30000. The view points into `show->family`, which is
    // therefore moved only in the return statement.
    const std::string_view text = show->family.empty() ? std::string_view(model) : std::string_view(show->family);
    size = family_table_hit(text);
    if (size) {
      CZ_INFO("No num_ctx in modelfile for {}, using family-based default: {} tokens", model, *size);
    } else {
      size = UNMATCHED_FAMILY_CONTEXT;
    }
  }
  // Positional initialisation: the order must follow the fields of `ModelMetadata`. The first
  // three are all strings, so a swap would still compile.
  return ModelMetadata{model, std::move(show->parameter_size), std::move(show->family), *size};
}

ModelMetadataCache::ModelMetadataCache(std::chrono::seconds ttl, Clock now, Fetch fetch)
    : ttl_(ttl), now_(std::move(now)), fetch_(std::move(fetch)) {
  if (!fetch_) {
    // The lambda drops the third parameter, so `fetch_model_info` runs with its default time
    // limit.
    fetch_ = [](const std::string& model, const std::optional<std::string>& endpoint) {
      return fetch_model_info(model, endpoint);
    };
  }
}

std::string ModelMetadataCache::cache_key(const std::string& model, const std::optional<std::string>& endpoint) {
  return fmt::format("{}::{}", model, endpoint ? *endpoint : std::string("default"));
}

std::chrono::steady_clock::time_point ModelMetadataCache::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

util::Result<ModelMetadata> ModelMetadataCache::get_or_fetch_blocking(const std::string& model,
                                                                      const std::optional<std::string>& endpoint) {
  const std::string key = cache_key(model, endpoint);
  {
    std::shared_lock lock(mutex_);
    auto found = entries_.find(key);
    // Strictly younger: at exactly the time-to-live the entry is stale. The clock runs with the
    // mutex held, here and at the store, so a supplied clock must not call back into this cache.
    if (found != entries_.end() && now() - found->second.stored_at < ttl_) {
      CZ_DEBUG("Cache hit for model {}: context_size={}", model, found->second.metadata.context_size);
      return found->second.metadata;
    }
  }
  CZ_INFO("Fetching metadata for model: {}", model);
  auto fetched = fetch_(model, endpoint);
  if (!fetched) return util::fail(fetched.error());
  std::unique_lock lock(mutex_);
  // The age counts from the arrival of the answer, not from the request. A stale entry stays in
  // the map until a successful fetch replaces it.
  entries_.insert_or_assign(key, Entry{*fetched, now()});
  return fetched;
}

shell::Task<util::Result<ModelMetadata>> ModelMetadataCache::get_or_fetch(shell::Runtime& runtime,
                                                                          const std::string& model,
                                                                          const std::optional<std::string>& endpoint) {
  // The work captures `this` as well as the two references, so the cache itself must also outlive
  // the task.
  auto work = [this, &model, &endpoint] { return get_or_fetch_blocking(model, endpoint); };
  auto pending = runtime.spawn_blocking(std::move(work));
  auto result = co_await std::move(pending);
  co_return result;
}

ModelMetadataCache& command_metadata_cache() {
  static ModelMetadataCache cache(METADATA_TTL);
  return cache;
}

ModelMetadataCache& summary_metadata_cache() {
  static ModelMetadataCache cache(METADATA_TTL);
  return cache;
}

}  // namespace corvane::llm::ollama
