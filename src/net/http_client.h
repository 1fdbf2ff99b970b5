// The program's HTTP client on libcurl: one shared connection, DNS and TLS-session cache, so that every request
// to the same provider reuses its connections. Safe to use from several threads at once; a request blocks its
// thread (run it on the runtime's blocking pool). Errors are the transport's text; an HTTP status of any value is
// a successful exchange and is returned with its body.
//
// The model-list commands of the remote language-model providers use it today; the speech providers, the
// remote transcription and the model downloads are to use the same client rather than a libcurl handle of
// their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvane::net {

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

}  // namespace corvane::net
