// The one road of the remote providers' model lists (OpenAI, Anthropic, Groq, OpenRouter): the user's key
// trimmed, a per-provider memory cache of the last list (72 hours, one entry whatever the key), one GET to the
// provider's model route, the answer's status and body turned into the texts the settings page shows, and the
// provider's own parse-filter-map step. Each provider's unit (openai.h, anthropic.h, groq.h, openrouter.h) holds
// its records, its filter and its process-wide cache, and runs `list_models` with its `ListSpec`.
//
// Errors are texts: "No {P} API key provided", the fetch and parse failures under the provider's prefixes,
// `net::extract_api_error_message` for a status outside 200 to 299, the provider's empty-list text, and
// POISONED_LOCK when a cache's lock was left by a holder that failed inside it. Nothing is cached on a failure.
//
// Concurrency: `list_models` blocks for the request (commands run it on the blocking pool); a cache is safe from
// any thread, its lock held only for a lookup, a store or a clear, never across the request. Simultaneous
// misses each send their own request; the last store wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "util/json.h"
#include "util/log.h"
#include "util/poisonable_mutex.h"
#include "util/result.h"

namespace corvane::llm {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// A cached list older than this (or exactly this old) is not used.
inline constexpr std::chrono::seconds MODEL_LIST_TTL{259200};
inline constexpr std::string_view POISONED_LOCK = "poisoned lock: another task failed inside";

// What a listing takes from outside; empty members mean the process's own (net::llm_http_client(), the
// monotonic clock, the provider's address from net::provider_hosts()).
struct ListContext {
  std::shared_ptr<net::HttpClient> client;
  SteadyClock now;
  std::optional<std::string> base_url;
};

// The key as sent and hashed: Unicode white space trimmed from both ends; none when missing or left empty.
std::optional<std::string> usable_key(const std::optional<std::string>& api_key);

// One cache of one provider's list: at most one entry (not one per key).
template <class Record>
class ModelListCache {
 public:
  struct Entry {
    std::vector<Record> model_list;
    std::chrono::steady_clock::time_point fetched_at;
    std::uint64_t key_hash = 0;
  };

  // A copy of the list when an entry for this key hash is younger than MODEL_LIST_TTL at `now`; none otherwise.
  util::Result<std::optional<std::vector<Record>>> lookup(std::uint64_t key_hash,
                                                          std::chrono::steady_clock::time_point now) {
    auto guard = entry_.lock();
    if (guard.poisoned()) return util::fail(std::string(POISONED_LOCK));
    const auto& entry = *guard;
    if (!entry || entry->key_hash != key_hash || now - entry->fetched_at >= MODEL_LIST_TTL) {
      return std::optional<std::vector<Record>>();
    }
    return std::optional<std::vector<Record>>(entry->model_list);
  }

  // Replaces the entry, whatever key it held.
  util::Status store(std::vector<Record> list, std::chrono::steady_clock::time_point now, std::uint64_t key_hash) {
    auto guard = entry_.lock();
    if (guard.poisoned()) return util::fail(std::string(POISONED_LOCK));
    *guard = Entry{std::move(list), now, key_hash};
    return util::ok();
  }

  // Empties the cache; fails (leaving the entry) when the lock is poisoned.
  util::Status clear() {
    auto guard = entry_.lock();
    if (guard.poisoned()) return util::fail(std::string(POISONED_LOCK));
    guard->reset();
    return util::ok();
  }

  // The lock itself, for tests that leave it poisoned.
  util::PoisonableMutex<std::optional<Entry>>& lock_for_testing() { return entry_; }

 private:
  util::PoisonableMutex<std::optional<Entry>> entry_;
};

// How one provider's list is asked for and read.
template <class Record>
struct ListSpec {
  std::string_view word;  // "OpenAI", "Anthropic", "Groq", "OpenRouter"
  std::string_view path;  // "/v1/models"
  std::function<std::string()> default_base_url;
  bool key_required = true;
  // The request's headers for the trimmed key (none when the provider goes on without one).
  std::function<std::vector<net::HttpHeader>(const std::optional<std::string>& key)> headers;
  // The answer's document parsed, filtered and mapped; the error is the reader's description.
  std::function<util::Result<std::vector<Record>>(const util::OrderedJson& answer)> read;
  std::string_view fetch_failed_prefix;  // "Failed to fetch OpenAI models: "
  std::string_view parse_failed_prefix;  // "Failed to parse OpenAI response: "
  std::string_view empty_text;           // "No chat models returned from OpenAI API"
  bool announce_fetch = true;            // logs "Fetching … from API..." and "Fetched {n} … from API"
};

namespace detail {

inline constexpr std::string_view kModelListLogTarget = "corvane::llm::model_list";

// The GET and the answer's document, or the failure text under the provider's prefixes.
util::Result<util::OrderedJson> fetch_list_document(const ListContext& context, std::string_view base_url,
                                                    std::string_view path, std::vector<net::HttpHeader> headers,
                                                    std::string_view fetch_failed_prefix,
                                                    std::string_view parse_failed_prefix);

std::uint64_t key_hash_of(const std::optional<std::string>& key);
std::chrono::steady_clock::time_point now_of(const ListContext& context);

}  // namespace detail

// One listing (see the header comment).
template <class Record>
util::Result<std::vector<Record>> list_models(const ListSpec<Record>& provider, ModelListCache<Record>& cache,
                                              const std::optional<std::string>& api_key,
                                              const ListContext& context = {}) {
  using namespace detail;
  constexpr std::string_view kLogTarget = kModelListLogTarget;  // this header's lines, not the including file's
  const auto key = usable_key(api_key);
  if (!key && provider.key_required) return util::fail(fmt::format("No {} API key provided", provider.word));
  const std::uint64_t key_hash = key_hash_of(key);

  auto cached = cache.lookup(key_hash, now_of(context));
  if (!cached) return util::fail(cached.error());
  if (*cached) {
    CZ_INFO("Returning cached {} models ({} models)", provider.word, (*cached)->size());
    return std::move(**cached);
  }

  if (provider.announce_fetch) CZ_INFO("Fetching {} models from API...", provider.word);
  const std::string base = context.base_url ? *context.base_url : provider.default_base_url();
  auto document = fetch_list_document(context, base, provider.path, provider.headers(key), provider.fetch_failed_prefix,
                                      provider.parse_failed_prefix);
  if (!document) return util::fail(document.error());
  auto models = provider.read(*document);
  if (!models) return util::fail(fmt::format("{}{}", provider.parse_failed_prefix, models.error()));
  if (models->empty()) return util::fail(std::string(provider.empty_text));
  if (provider.announce_fetch) CZ_INFO("Fetched {} {} models from API", models->size(), provider.word);

  if (auto stored = cache.store(*models, now_of(context), key_hash); !stored) return util::fail(stored.error());
  if (!provider.announce_fetch) CZ_INFO("Fetched and cached {} {} models", models->size(), provider.word);
  return models;
}

// Empties a provider's cache, logging "{P} models cache cleared", or the warning when its lock is poisoned.
template <class Record>
void clear_model_cache(ModelListCache<Record>& cache, std::string_view word) {
  constexpr std::string_view kLogTarget = detail::kModelListLogTarget;
  if (auto cleared = cache.clear(); !cleared) {
    CZ_WARN("Failed to clear {} cache (lock poisoned): {}", word, cleared.error());
    return;
  }
  CZ_INFO("{} models cache cleared", word);
}

// One provider's catalogue: its provider and its process-wide cache (each provider unit holds one as a static).
template <class Record>
class ProviderCatalogue {
 public:
  explicit ProviderCatalogue(ListSpec<Record> provider) : spec_(std::move(provider)) {}
  util::Result<std::vector<Record>> list(const std::optional<std::string>& api_key, const ListContext& context) {
    return list_models(spec_, cache_, api_key, context);
  }
  void clear() { clear_model_cache(cache_, spec_.word); }

 private:
  ListSpec<Record> spec_;
  ModelListCache<Record> cache_;
};

// "Authorization: Bearer {key}" (marked sensitive); none without a key.
std::vector<net::HttpHeader> bearer_headers(const std::optional<std::string>& key);

// Reading helpers shared by the providers' answer records: the `data` array of an answer object.
util::Result<const util::OrderedJson*> answer_data(const util::OrderedJson& answer);
// The value, or JSON null.
util::OrderedJson text_or_null(const std::optional<std::string>& value);

}  // namespace corvane::llm
