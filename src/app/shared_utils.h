// Utilities shared by the model-list commands of the remote language-model providers: a stable hash of an API
// key (the cache key of a fetched list), the message of a provider's error response, and the one HTTP client
// through which every model-list request goes, so that their connections are pooled together.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvane::app {

// SipHash-1-3 with zero keys over the key's UTF-8 bytes followed by 0xFF: equal keys give equal values, also
// across launches.
std::uint64_t hash_api_key(std::string_view key);

// "API error ({status}): {message}" from the body's error.message, error (a text) or message; else
// "API returned status {status}".
std::string extract_api_error_message(std::uint16_t status, std::string_view body);

inline constexpr std::chrono::seconds LLM_HTTP_TIMEOUT{10};
inline constexpr std::string_view HTTP_CLIENT_FAILED = "Failed to create HTTP client";

struct HttpResponse {
  long status = 0;
  std::string body;
};

// An HTTP client with a shared connection cache; safe to use from several threads at once. Each request has a
// total time limit of LLM_HTTP_TIMEOUT.
class LlmHttpClient {
 public:
  static util::Result<std::shared_ptr<LlmHttpClient>> create();
  ~LlmHttpClient();

  // A GET with the given header lines ("Authorization: Bearer ..."). The error is the transport's text.
  util::Result<HttpResponse> get(const std::string& url, const std::vector<std::string>& headers = {});

 private:
  LlmHttpClient() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's client, built once on first use; HTTP_CLIENT_FAILED when it could not be built.
util::Result<std::shared_ptr<LlmHttpClient>> llm_http_client();

}  // namespace corvane::app
