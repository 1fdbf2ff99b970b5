// One chat-model call of the summary pipeline: a provider, a model, a key and two prompts in, the reply text and
// whether a length limit cut it short out, or a `SummaryError`. Seven providers are served, each in its own wire
// format: OpenAI, Groq, OpenRouter and a custom OpenAI-compatible endpoint (chat completions), Claude (messages),
// Ollama (its native chat, falling back once to its OpenAI-compatible path when the native one is missing) and
// the built-in model (through the local-model hook, no HTTP). The hosted service is not served here.
//
// Errors: Cancelled when the token fires before or while sending (reading the body does not watch it; the
// request's total limit bounds it); Api with the provider's extracted message for any status outside 2xx;
// Other for everything else (configuration, transport, unreadable replies). Every error text passes the secret
// redaction and has the call's own key replaced by "[redacted]", so it may be logged, stored and shown; URLs in
// transport texts become "[redacted]". Nothing is retried here.
//
// Concurrency: no shared mutable state; any number of calls may run at once over one client. The HTTP exchange
// runs on the runtime's blocking pool (inline when the caller is not on a runtime thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "shell/runtime.h"
#include "shell/task_handle.h"
#include "summary/llm_provider.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::summary {

inline constexpr std::chrono::seconds CHAT_REQUEST_TIMEOUT{300};

struct LlmReply {
  std::string text;
  bool truncated = false;
};
using LlmOutcome = std::expected<LlmReply, SummaryError>;

struct ChatCall {
  std::shared_ptr<net::HttpClient> client;  // every request of the call goes through it
  LLMProvider provider = LLMProvider::OpenAI;  // never Hosted
  std::string model;
  std::string api_key;  // may be empty
  std::string system_prompt;
  std::string user_prompt;
  std::optional<std::string> ollama_endpoint;  // none: the default local server
  std::optional<std::string> custom_endpoint;  // required by CustomOpenAI
  // Sent only to the custom OpenAI-compatible endpoint, each only when present.
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> num_ctx_hint;  // Ollama's requested context size
  std::optional<std::filesystem::path> app_data_dir;  // required by BuiltInAI
  std::optional<shell::CancelToken> cancellation_token;
  // The total limit of each request, from connecting to the last body byte. Tests shorten it; the error text
  // always names the product's 300 seconds.
  std::chrono::milliseconds request_timeout = CHAT_REQUEST_TIMEOUT;
};

// Keep `call` alive until the returned task has finished (name it in a local before awaiting).
shell::Task<LlmOutcome> generate_summary(const ChatCall& call);

// True exactly for "length" and "max_tokens".
bool is_length_truncation(const std::optional<std::string>& reason);

// Sends a prepared request on the blocking pool, watching the token until the response head arrives. A token
// that wins gives HttpError::Kind::Cancelled; any status is a success. A redirect is never followed: it is the
// answer (the request carries a key or a transcript, which must reach only the host it names).
// The arguments are references (shell/runtime.h's coroutine-temporary rule): keep them alive until the task has finished.
shell::Task<net::HttpOutcome> send_until_cancelled(const std::shared_ptr<net::HttpClient>& client,
                                                   const net::HttpRequest& request,
                                                   const std::optional<shell::CancelToken>& token);

// send_until_cancelled with the chat client's texts: Cancelled, "LLM request timed out after 300 seconds",
// "Could not connect to the LLM service. Please check the service is running.", else sanitize_request_error;
// `api_key` is replaced by "[redacted]" in the text.
shell::Task<std::expected<net::HttpResponse, SummaryError>> send_with_cancel(
    const std::shared_ptr<net::HttpClient>& client, const net::HttpRequest& request,
    const std::optional<shell::CancelToken>& token, std::string_view api_key);

// The readable message of a failed reply body: error.message, or error as a string, else the whole body; passed
// through the secret redaction (and with `api_key` replaced).
std::string extract_error_message(std::string_view body, std::string_view api_key = {});

// The user-facing text of a transport error: after the first "): " (prefixed "Network error: ") or whole, with
// every "https?://[^\s)]+" replaced by "[redacted]".
std::string sanitize_request_error(std::string_view error_text);

// Replaces every occurrence of a key of at least 8 characters by "[redacted]" (shorter keys would blank out
// ordinary words).
std::string scrub_key(std::string_view text, std::string_view api_key);

util::OrderedJson ollama_compat_body(std::string_view model, std::string_view system_prompt,
                                     std::string_view user_prompt);

// "Authorization" (when the key is not empty) and "Content-Type"; error "Invalid authorization header" for a
// control character other than tab, or DEL, in the value.
util::Result<std::vector<net::HttpHeader>> ollama_fallback_headers(std::string_view api_key);

}  // namespace corvane::summary
