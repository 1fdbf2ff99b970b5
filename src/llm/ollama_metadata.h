// How large an Ollama model's context window is, in tokens. The server's "/api/show" answer decides by a fixed
// order: a context key of `model_info` (the family's own key first), then the Modelfile's "PARAMETER num_ctx",
// then a small table of model families (30000 when none matches). A model the server does not know (any status
// outside 200 to 299) gets the table's answer for its name, which counts as a success.
//
// `ModelMetadataCache` keeps each answer for its time-to-live (300 s for the two caches of the program: the
// `get_ollama_model_context` command's and the summary job's, which never share entries), keyed by the model
// name and the endpoint text as given ("default" when none). Errors are texts (time-out, no connection, other
// network failure, unreadable answer); nothing is cached on an error, so the next lookup asks again.
//
// Concurrency: a cache is safe from any thread; its lock is held only to find or store an entry, never while the
// server is asked. Two simultaneous misses of one key both ask; the later store wins. Lookups that miss block
// for the request (up to 5 s): asynchronous callers use `get_or_fetch` with a runtime, which runs it on the
// blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "shell/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::llm::ollama {

inline constexpr std::chrono::seconds METADATA_TTL{300};
inline constexpr std::chrono::milliseconds SHOW_TIMEOUT{5000};
// What the context command answers when the lookup failed.
inline constexpr std::uint64_t DEFAULT_CONTEXT_SIZE = 4000;

struct ModelMetadata {
  std::string model_name;
  std::string parameter_size;  // "unknown" for a fallback answer
  std::string family;
  std::uint64_t context_size = 0;
  bool operator==(const ModelMetadata&) const = default;
};

// The family table: "codellama" 16384, "neural-chat" 4096, "phi" 16384, "tinyllama" 2048, tested in that order
// as substrings of the lower-cased text; 30000 otherwise.
std::uint64_t family_context_size(std::string_view text);

// The context size of a `model_info` map: the first of "{family}.context_length", "{family}.context_size",
// "context_length", "context_size" that holds a non-negative integer.
std::optional<std::uint64_t> extract_context_from_model_info(const util::OrderedJson& model_info,
                                                             std::string_view family);

// The first "PARAMETER num_ctx N" of a Modelfile (case-sensitive; white space may span lines); none when there
// is none or N does not fit 64 bits.
std::optional<std::uint64_t> parse_num_ctx_from_modelfile(std::string_view modelfile);

// The answer for a model the server does not describe: the family table on its name, the family the name up to
// its first ":", parameter size "unknown".
ModelMetadata get_fallback_metadata(const std::string& model);

// Asks the server (no cache) and derives the metadata.
util::Result<ModelMetadata> fetch_model_info(const std::string& model, const std::optional<std::string>& endpoint,
                                             std::chrono::milliseconds timeout = SHOW_TIMEOUT);

class ModelMetadataCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Fetch = std::function<util::Result<ModelMetadata>(const std::string& model,
                                                          const std::optional<std::string>& endpoint)>;

  // Empty members: the monotonic clock and `fetch_model_info`.
  explicit ModelMetadataCache(std::chrono::seconds ttl, Clock now = {}, Fetch fetch = {});

  // "{model}::{endpoint}" or "{model}::default".
  static std::string cache_key(const std::string& model, const std::optional<std::string>& endpoint);

  // A fresh entry (younger than the time-to-live), or the server's answer, stored. Blocking on a miss.
  util::Result<ModelMetadata> get_or_fetch_blocking(const std::string& model,
                                                    const std::optional<std::string>& endpoint);
  // The same with the request on the runtime's blocking pool.
  // The arguments are references that the caller keeps alive until the task ends.
  shell::Task<util::Result<ModelMetadata>> get_or_fetch(shell::Runtime& runtime, const std::string& model,
                                                        const std::optional<std::string>& endpoint);

 private:
  struct Entry {
    ModelMetadata metadata;
    std::chrono::steady_clock::time_point stored_at;
  };
  std::chrono::steady_clock::time_point now() const;

  std::chrono::seconds ttl_;
  Clock now_;
  Fetch fetch_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The process's two caches, made on first use with METADATA_TTL.
ModelMetadataCache& command_metadata_cache();
ModelMetadataCache& summary_metadata_cache();

}  // namespace corvane::llm::ollama
