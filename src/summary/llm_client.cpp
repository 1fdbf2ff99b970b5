/*
 * Runs one chat call from prompts to reply text. generate_summary either hands the call to the
 * local model or builds the URL, headers and JSON body for the provider and sends them through
 * send_with_cancel, which wraps send_until_cancelled. read_reply then checks the status and picks
 * the reader that fits the shape of the answer. When Ollama's native path is missing, a second
 * request goes out and its answer is read in a different shape. Error texts from the transport or
 * a failed reply pass scrub_key before they are logged or returned.
 */
#include "summary/llm_client.h"

#include <fmt/format.h>

#include <atomic>

#include "net/provider_utils.h"
#include "summary/context_window.h"
#include "summary/local_models.h"
#include "util/json_fields.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/regex.h"
#include "util/utf8.h"

namespace corvane::summary {
namespace {

constexpr std::string_view kLogTarget = "corvane::summary::llm_client";
// Stands in when the call has no num_ctx_hint. It is an input to estimate_num_ctx, whose result is
// what the request carries.
constexpr std::uint32_t OLLAMA_DEFAULT_NUM_CTX = 131072;
// Compared with an estimate made once the reply is complete; it is not handed to the local model
// as a limit.
constexpr std::uint64_t BUILTIN_TRUNCATION_TOKENS = 4096;

using util::OrderedJson;

// Compiled on first use and never destroyed, so code still running at process exit can use it. The
// pattern stops at white space or ")", which leaves the closing bracket after a URL in the text.
const util::Regex& url_pattern() {
  static const util::Regex& re = *new util::Regex(R"(https?://[^\s)]+)");
  return re;
}

// A header value may hold tab but no other control character, nor DEL.
bool valid_header_value(std::string_view value) {
  // The unsigned type matters: as signed chars, the bytes of non-ASCII text would be negative,
  // fall below 0x20 and be refused. CR and LF are refused, so a key cannot end its header line and
  // start another.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

net::HttpHeader json_content_type() { return {"Content-Type", "application/json"}; }

std::string trimmed(std::string_view text) { return std::string(util::utf8_trim(text)); }

// The output-token estimate of a built-in reply: ASCII weighs 25 here, the other scripts as in the transcript
// estimate.
std::uint64_t builtin_output_tokens(std::string_view text) {
  // Counted in hundredths of a token, which keeps the weights whole numbers.
  std::uint64_t sum = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = util::utf8_next(text, pos);
    if (c < 0x80) sum += 25;
    else if (c >= 0x0900 && c <= 0x0E7F) sum += 225;
    else if (c >= 0x0590 && c <= 0x06FF) sum += 175;
    else sum += 100;
  }
  // Rounds up: ten ASCII letters sum to 250 and give 3 tokens, ten Thai letters sum to 2250 and
  // give 23. Empty text gives 0.
  return (sum + 99) / 100;
}

OrderedJson message(std::string_view role, std::string_view content) {
  return OrderedJson{{"role", role}, {"content", content}};
}

// An error with a text means a malformed reply; an error with an empty text means a well-formed
// reply whose "choices" array is empty. read_reply relies on that difference, so a new failure
// path here needs a non-empty text.
std::expected<LlmReply, std::string> read_openai_style(const OrderedJson& doc) {
  if (auto ok = util::require_object(doc, "struct ChatResponse"); !ok) return std::unexpected(ok.error());
  auto choices = util::require_field(doc, "choices");
  if (!choices) return std::unexpected(choices.error());
  if (!(*choices)->is_array()) return std::unexpected(util::invalid_type(**choices, "a sequence"));
  std::optional<LlmReply> first;
  // The loop goes on after the first choice so that the later ones are checked too: a second
  // choice without "message" fails the whole reply, although its text would not be used.
  for (const auto& choice : **choices) {
    if (auto ok = util::require_object(choice, "struct Choice"); !ok) return std::unexpected(ok.error());
    auto msg = util::require_field(choice, "message");
    if (!msg) return std::unexpected(msg.error());
    if (auto ok = util::require_object(**msg, "struct MessageContent"); !ok) return std::unexpected(ok.error());
    auto content = util::field_string(**msg, "content");
    if (!content) return std::unexpected(content.error());
    auto reason = util::optional_string(choice, "finish_reason");
    if (!reason) return std::unexpected(reason.error());
    if (!first) first = LlmReply{trimmed(*content), is_length_truncation(*reason)};
  }
  if (!first) return std::unexpected(std::string());  // no choice: told apart by the caller
  return *first;
}

// Has three outcomes: an error for a malformed reply, an empty optional when no block carries
// text, and otherwise the first text found.
std::expected<std::optional<LlmReply>, std::string> read_claude(const OrderedJson& doc) {
  if (auto ok = util::require_object(doc, "struct ClaudeChatResponse"); !ok) return std::unexpected(ok.error());
  auto content = util::require_field(doc, "content");
  if (!content) return std::unexpected(content.error());
  if (!(*content)->is_array()) return std::unexpected(util::invalid_type(**content, "a sequence"));
  // The stop reason belongs to the whole reply, not to a block, so it is read once before the
  // loop.
  auto reason = util::optional_string(doc, "stop_reason");
  if (!reason) return std::unexpected(reason.error());
  std::optional<LlmReply> reply;
  for (const auto& block : **content) {
    if (auto ok = util::require_object(block, "struct ClaudeChatContent"); !ok) return std::unexpected(ok.error());
    auto text = util::optional_string(block, "text");
    if (!text) return std::unexpected(text.error());
    // Blocks without "text" are skipped, not refused. A block whose text is empty still counts as
    // the reply and hides later ones.
    if (*text && !reply) reply = LlmReply{trimmed(**text), is_length_truncation(*reason)};
  }
  return reply;
}

// `num_ctx` must be the window size sent in the request, since the prompt count in the reply is
// measured against it. With a window of 8192, a count of 8192 marks the reply as truncated and
// 8191 does not; a missing count leaves the decision to "done_reason".
std::expected<LlmReply, std::string> read_ollama(const OrderedJson& doc, std::uint32_t num_ctx) {
  if (auto ok = util::require_object(doc, "struct OllamaChatResponse"); !ok) return std::unexpected(ok.error());
  auto msg = util::require_field(doc, "message");
  if (!msg) return std::unexpected(msg.error());
  if (auto ok = util::require_object(**msg, "struct OllamaChatMessage"); !ok) return std::unexpected(ok.error());
  auto content = util::field_string(**msg, "content");
  if (!content) return std::unexpected(content.error());
  auto reason = util::optional_string(doc, "done_reason");
  if (!reason) return std::unexpected(reason.error());
  auto evaluated = util::optional_u32(doc, "prompt_eval_count");
  if (!evaluated) return std::unexpected(evaluated.error());
  // A prompt that filled the whole window was cut at its start by the server.
  const bool truncated = is_length_truncation(*reason) || (*evaluated && **evaluated >= num_ctx);
  return LlmReply{trimmed(*content), truncated};
}

// Kept apart from LLMProvider because one provider can answer in two shapes: Ollama uses its own
// on the native path and OpenAI's on the fallback path.
enum class ReplyShape { OpenAI, Claude, Ollama };

LlmOutcome read_reply(const net::HttpResponse& response, ReplyShape shape, LLMProvider provider,
                      std::uint32_t num_ctx, std::string_view api_key) {
  // Redirects are not followed, so a 302 also lands here and becomes an Api error. The status is
  // checked before parsing because an error body need not be JSON.
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(
        SummaryError::api(extract_error_message(response.body, api_key), static_cast<std::uint16_t>(response.status)));
  }
  auto parse_failure = [&](const std::string& error) {
    return std::unexpected(SummaryError::other(scrub_key("Failed to parse LLM response: " + error, api_key)));
  };
  auto doc = util::parse_strict(response.body);
  if (!doc) return parse_failure(doc.error());
  switch (shape) {
    case ReplyShape::Claude: {
      auto reply = read_claude(*doc);
      if (!reply) return parse_failure(reply.error());
      CZ_INFO("LLM Response received from Claude");
      if (!*reply) return std::unexpected(SummaryError::other("No text content in LLM response"));
      return **reply;
    }
    case ReplyShape::Ollama: {
      auto reply = read_ollama(*doc, num_ctx);
      if (!reply) return parse_failure(reply.error());
      CZ_INFO("LLM Response received from Ollama");
      return *reply;
    }
    case ReplyShape::OpenAI: {
      auto reply = read_openai_style(*doc);
      // Only an error with a text is a parse failure. The empty one falls through to the "No
      // content" answer below.
      if (!reply && !reply.error().empty()) return parse_failure(reply.error());
      CZ_INFO("LLM Response received from {}", provider_name(provider));
      if (!reply) return std::unexpected(SummaryError::other("No content in LLM response"));
      return *reply;
    }
  }
  // Each case above returns, so this is reached only by a value outside the three shapes.
  return std::unexpected(SummaryError::other("No content in LLM response"));
}

// Needs an app-data folder and an installed hook, and reports either one missing as an Other
// error. Unlike the HTTP readers, it returns the text untrimmed.
shell::Task<LlmOutcome> generate_builtin(const ChatCall& call) {
  if (!call.app_data_dir) {
    co_return std::unexpected(SummaryError::other("app_data_dir is required for BuiltInAI provider"));
  }
  auto hooks = local_model_hooks();
  if (!hooks.generate_with_builtin) co_return std::unexpected(SummaryError::other(std::string(BUILTIN_UNAVAILABLE)));
  auto generated = co_await hooks.generate_with_builtin(*call.app_data_dir, call.model, call.system_prompt,
                                                        call.user_prompt, call.cancellation_token);
  if (!generated) co_return std::unexpected(SummaryError::other(generated.error()));
  // The hook gives no stop reason, so truncation is inferred from length: plain ASCII is marked
  // from 16381 characters on, as 16381 * 25 = 409525 rounds up to 4096 tokens. This must come
  // before the text is moved out in the next statement.
  const bool truncated = builtin_output_tokens(*generated) >= BUILTIN_TRUNCATION_TOKENS;
  co_return LlmReply{std::move(*generated), truncated};
}

// Removes all slashes at the end, so an endpoint ending in "/v1//" becomes "/v1" before
// "/chat/completions" is added. Text made only of slashes gives an empty string.
std::string strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// A missing reason counts as not truncated. The comparison is exact, so "LENGTH" gives false.
bool is_length_truncation(const std::optional<std::string>& reason) {
  return reason && (*reason == "length" || *reason == "max_tokens");
}

std::string scrub_key(std::string_view text, std::string_view api_key) {
  std::string out(text);
  // This also stops an empty key, which find would match at each position.
  if (api_key.size() < 8) return out;
  std::size_t at = 0;
  while ((at = out.find(api_key, at)) != std::string::npos) {
    out.replace(at, api_key.size(), "[redacted]");
    // Skips the ten characters just written. Without this, a key such as "redacted" would be found
    // again inside its own replacement and the loop would never end.
    at += 10;
  }
  return out;
}

std::string sanitize_request_error(std::string_view error_text) {
  auto redact = [](std::string_view text) {
    return url_pattern().replace_all(text, "[redacted]").value_or(std::string(text));
  };
  // Keeps what follows the bracketed part: "request failed (address): connection reset" becomes
  // "Network error: connection reset". The offset 3 is the length of "): ".
  if (auto at = error_text.find("): "); at != std::string_view::npos) {
    return "Network error: " + redact(error_text.substr(at + 3));
  }
  return redact(error_text);
}

std::string extract_error_message(std::string_view body, std::string_view api_key) {
  CZ_INFO("LLM Error: {}", util::redact_secrets(scrub_key(body, api_key)));
  // The whole body is the starting value and stays in place when it is not JSON, has no "error",
  // or has an error object without a string "message". So {"error":{"code":5}} is returned as it
  // stands, while {"error":"busy"} gives "busy".
  std::string message(body);
  if (auto doc = util::parse_strict(body); doc && doc->is_object()) {
    if (auto error = doc->find("error"); error != doc->end()) {
      if (error->is_object()) {
        if (auto text = error->find("message"); text != error->end() && text->is_string()) {
          message = text->get<std::string>();
        }
      } else if (error->is_string()) {
        message = error->get<std::string>();
      }
    }
  }
  // The exact key is replaced first: if the general redaction altered part of it beforehand, the
  // search for the full key would no longer match.
  return util::redact_secrets(scrub_key(message, api_key));
}

// The output limit of 4096 equals "num_predict" in the native body, so both paths ask for the same
// maximum. The context size is not part of this body.
OrderedJson ollama_compat_body(std::string_view model, std::string_view system_prompt, std::string_view user_prompt) {
  return OrderedJson{{"model", model},
                     {"messages", OrderedJson::array({message("system", system_prompt), message("user", user_prompt)})},
                     {"temperature", 0.0},
                     {"top_p", 1.0},
                     {"stream", false},
                     {"max_tokens", 4096}};
}

util::Result<std::vector<net::HttpHeader>> ollama_fallback_headers(std::string_view api_key) {
  std::vector<net::HttpHeader> headers;
  if (!api_key.empty()) {
    std::string value = "Bearer " + std::string(api_key);
    if (!valid_header_value(value)) return util::fail("Invalid authorization header");
    headers.push_back({"Authorization", std::move(value), true});
  }
  headers.push_back(json_content_type());
  return headers;
}

shell::Task<net::HttpOutcome> send_until_cancelled(const std::shared_ptr<net::HttpClient>& client,
                                                   const net::HttpRequest& request,
                                                   const std::optional<shell::CancelToken>& token) {
  // A copy, because the caller's request is const and the blocking job needs its own. When a token
  // is given, callbacks already set in `request` are replaced in the copy.
  net::HttpRequest prepared = request;
  // Every summary request carries a key or the transcript: a redirect is the answer, never followed, so neither
  // reaches a host it was not meant for (libcurl would drop only Authorization on the way).
  prepared.follow_redirects = false;
  if (token) {
    // Only sending and the head race the token; once the body flows, the request's own limit bounds it.
    auto head_seen = std::make_shared<std::atomic<bool>>(false);
    // Both callbacks share one flag through the shared_ptr, even after they are copied into the
    // job. Returning true lets the transfer go on.
    prepared.on_head = [head_seen](const net::HttpResponse&) {
      head_seen->store(true);
      return true;
    };
    prepared.cancelled = [head_seen, token = *token] { return !head_seen->load() && token.cancelled(); };
  }
  // The job owns the client pointer and the prepared request, so it does not depend on the
  // references passed to this coroutine.
  auto work = [client, prepared = std::move(prepared)]() { return client->send(prepared); };
  if (auto* runtime = shell::Runtime::current()) {
    co_return co_await runtime->spawn_blocking(std::move(work));
  }
  co_return work();
}

shell::Task<std::expected<net::HttpResponse, SummaryError>> send_with_cancel(
    const std::shared_ptr<net::HttpClient>& client, const net::HttpRequest& request,
    const std::optional<shell::CancelToken>& token, std::string_view api_key) {
  auto outcome = co_await send_until_cancelled(client, request, token);
  if (outcome) co_return std::move(*outcome);
  const net::HttpError& error = outcome.error();
  // Tested first, so a cancelled call is neither logged as a failure nor given a transport text.
  if (error.kind == net::HttpError::Kind::Cancelled) co_return std::unexpected(SummaryError::cancelled());
  // Scrubbed once here, ahead of both uses: the log line and the text returned at the end.
  const std::string text = scrub_key(error.message, api_key);
  CZ_ERROR("[LLM] Request failed: {}", util::redact_urls_in_text(text));
  if (error.is_timeout()) co_return std::unexpected(SummaryError::other("LLM request timed out after 300 seconds"));
  if (error.is_connect()) {
    co_return std::unexpected(
        SummaryError::other("Could not connect to the LLM service. Please check the service is running."));
  }
  co_return std::unexpected(SummaryError::other(sanitize_request_error(text)));
}

shell::Task<LlmOutcome> generate_summary(const ChatCall& call) {
  // Covers the built-in model as well, and avoids building a request for a call that is already
  // cancelled.
  if (call.cancellation_token && call.cancellation_token->cancelled()) {
    co_return std::unexpected(SummaryError::cancelled());
  }
  if (call.provider == LLMProvider::BuiltInAI) co_return co_await generate_builtin(call);
  if (call.provider == LLMProvider::Hosted) {
    co_return std::unexpected(SummaryError::other("Hosted summaries are not served by the chat client"));
  }

  const net::ProviderHosts hosts = net::provider_hosts();
  const std::string ollama_base = call.ollama_endpoint.value_or(hosts.ollama);
  std::string url;
  std::vector<net::HttpHeader> headers;
  switch (call.provider) {
    case LLMProvider::OpenAI: url = hosts.openai + "/v1/chat/completions"; break;
    case LLMProvider::Claude:
      url = hosts.anthropic + "/v1/messages";
      // Checked here because Claude's key travels in its own header and skips the Bearer check
      // below.
      if (!valid_header_value(call.api_key)) co_return std::unexpected(SummaryError::other("Invalid API key format"));
      headers.push_back({"x-api-key", call.api_key, true});
      headers.push_back({"anthropic-version", "2023-06-01"});
      break;
    case LLMProvider::Groq: url = hosts.groq + "/openai/v1/chat/completions"; break;
    case LLMProvider::OpenRouter: url = hosts.openrouter + "/api/v1/chat/completions"; break;
    case LLMProvider::Ollama: url = ollama_base + "/api/chat"; break;
    case LLMProvider::CustomOpenAI:
      if (!call.custom_endpoint) {
        co_return std::unexpected(SummaryError::other("Custom OpenAI endpoint not configured"));
      }
      // Only the last part of the path is added, so the configured endpoint must already contain
      // any version segment such as "/v1".
      url = strip_trailing_slashes(*call.custom_endpoint) + "/chat/completions";
      break;
    default: break;
  }
  // An empty key sends no Authorization header at all, which suits servers that need none.
  if (call.provider != LLMProvider::Claude && !call.api_key.empty()) {
    std::string bearer = "Bearer " + call.api_key;
    if (!valid_header_value(bearer)) co_return std::unexpected(SummaryError::other("Invalid authorization header"));
    headers.push_back({"Authorization", std::move(bearer), true});
  }
  headers.push_back(json_content_type());

  // Stays 0 for the other providers; read_reply passes it on only for the Ollama shape.
  std::uint32_t num_ctx = 0;
  OrderedJson body;
  if (call.provider == LLMProvider::Ollama) {
    // The same value goes into the request and later into read_ollama, which compares it with the
    // prompt count.
    num_ctx = estimate_num_ctx(call.system_prompt + call.user_prompt, call.num_ctx_hint.value_or(OLLAMA_DEFAULT_NUM_CTX));
    body = OrderedJson{
        {"model", call.model},
        {"messages", OrderedJson::array({message("system", call.system_prompt), message("user", call.user_prompt)})},
        {"options", OrderedJson{{"temperature", 0.0}, {"top_k", 1}, {"top_p", 1.0}, {"num_ctx", num_ctx},
                                {"num_predict", 4096}}},
        {"think", false},
        {"stream", false},
        {"keep_alive", "5m"}};
  } else if (call.provider == LLMProvider::Claude) {
    // Claude's messages format takes the system prompt as a top-level field, not as a message, and
    // requires "max_tokens".
    body = OrderedJson{{"model", call.model},
                       {"max_tokens", claude_max_output_tokens(call.model)},
                       {"system", call.system_prompt},
                       {"messages", OrderedJson::array({message("user", call.user_prompt)})}};
  } else {
    body = OrderedJson{
        {"model", call.model},
        {"messages", OrderedJson::array({message("system", call.system_prompt), message("user", call.user_prompt)})}};
    // For OpenAI, Groq and OpenRouter these settings are ignored even when present, and the
    // provider's defaults apply.
    if (call.provider == LLMProvider::CustomOpenAI) {
      if (call.max_tokens) body["max_tokens"] = *call.max_tokens;
      if (call.temperature) body["temperature"] = util::f32_for_answer(*call.temperature);
      if (call.top_p) body["top_p"] = util::f32_for_answer(*call.top_p);
    }
  }

  CZ_INFO("LLM Request to {}: model={}", provider_name(call.provider), call.model);
  net::HttpRequest request{.method = net::HttpMethod::Post, .url = url, .headers = std::move(headers)};
  request.body = util::to_compact(body);
  request.total_timeout = call.request_timeout;
  // `request` is a named local because the awaited coroutine holds it by reference until it
  // finishes.
  auto response = co_await send_with_cancel(call.client, request, call.cancellation_token, call.api_key);
  if (!response) co_return std::unexpected(std::move(response.error()));

  ReplyShape shape = call.provider == LLMProvider::Claude   ? ReplyShape::Claude
                     : call.provider == LLMProvider::Ollama ? ReplyShape::Ollama
                                                            : ReplyShape::OpenAI;
  // The first answer is dropped, so if the second request fails too, the user sees the second
  // error. Each request has its own time limit, so the call can take up to twice
  // `request_timeout`. The fallback is tried once: a 404 from it goes to read_reply as an ordinary
  // error.
  if (call.provider == LLMProvider::Ollama &&
      (response->status == 404 || response->status == 405 || response->status == 501)) {
    CZ_WARN("Ollama /api/chat unavailable ({}); falling back to /v1/chat/completions", response->status_line());
    // Built anew because the first header list was moved into `request`.
    auto fallback_headers = ollama_fallback_headers(call.api_key);
    if (!fallback_headers) co_return std::unexpected(SummaryError::other(fallback_headers.error()));
    net::HttpRequest fallback{.method = net::HttpMethod::Post,
                              .url = ollama_base + "/v1/chat/completions",
                              .headers = std::move(*fallback_headers)};
    fallback.body = util::to_compact(ollama_compat_body(call.model, call.system_prompt, call.user_prompt));
    fallback.total_timeout = call.request_timeout;
    response = co_await send_with_cancel(call.client, fallback, call.cancellation_token, call.api_key);
    if (!response) co_return std::unexpected(std::move(response.error()));
    // Without this change the chat-completions answer would go to read_ollama and fail for lack of
    // a top-level "message".
    shape = ReplyShape::OpenAI;
  }
  co_return read_reply(*response, shape, call.provider, num_ctx, call.api_key);
}

}  // namespace corvane::summary
