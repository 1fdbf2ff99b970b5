// The multi-level summary processor: one meeting transcript in, the final Markdown report out, through one chat
// model. A transcript whose estimate is below the token budget T goes to the report call in one pass; a longer
// one is cut into overlapping chunks (at most max(512, T - 300) tokens, overlap 100), each chunk is summarised,
// the chunk summaries are combined level by level in batches of at most max(512, T - 200) tokens until one
// narrative remains, and the report call fills the meeting's template from it.
//
// Retries: each call gets at most 3 attempts, waiting 400 ms and then 800 ms between them; statuses 400, 401,
// 403, 404 and 422 are not retried. A chunk that still fails is dropped: the run goes on with the others and the
// report ends with a note naming how many sections were summarised. Only when every chunk failed does the run
// fail, with the last chunk's error.
//
// Errors: a `SummaryFailure` (message shown and stored, reason code for analytics). The processor writes
// nothing; the caller decides from its own token whether a failure was a cancellation. Concurrency: one async
// run on the caller's task, one model call at a time; the token is checked between calls and raced against
// every back-off; the progress callback is called from within the run, between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "shell/runtime.h"
#include "shell/task_handle.h"
#include "summary/llm_client.h"
#include "summary/llm_provider.h"

namespace corvane::summary {

inline constexpr std::string_view CANCELLED_MESSAGE = "Summary generation was cancelled";
inline constexpr int MAX_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds FIRST_BACKOFF{400};

struct SummaryFailure {
  std::string message;
  std::string reason;  // "cancelled", "bad_request", "auth_rejected", "rate_limited", "provider_5xx", "other", ...
  bool operator==(const SummaryFailure&) const = default;
};
// The failure of a chat-model error: its display text and the reason of its class.
SummaryFailure summary_failure_from(const SummaryError& error);
// The last chunk error's text, or "Multi-level summarization failed: No chunks were processed successfully.".
std::string all_chunks_failed_error(const std::optional<SummaryError>& last_error);

struct GenerationOutcome {
  std::string markdown;
  std::uint64_t chunks_done = 0;
  std::uint64_t chunk_total = 0;
  std::uint64_t estimated_tokens = 0;
  std::uint64_t context_sent = 0;  // the num_ctx hint (Ollama), 0 when none
  bool truncated = false;
};
using GenerationResult = std::expected<GenerationOutcome, SummaryFailure>;

// The settings of the custom OpenAI-compatible provider that reach the calls.
struct CustomCallSettings {
  std::string endpoint;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
};

// Waits one back-off; false when the token fired first. The default waits on the runtime's timer.
using BackoffSleeper =
    std::function<shell::Task<bool>(std::chrono::milliseconds delay, const std::optional<shell::CancelToken>& token)>;
using ProgressCallback = std::function<void(std::uint64_t current, std::uint64_t total)>;

struct MeetingSummaryRequest {
  std::shared_ptr<net::HttpClient> client;
  LLMProvider provider = LLMProvider::OpenAI;  // never Hosted
  std::string model;
  std::string api_key;
  std::string transcript;
  std::string custom_prompt;
  std::string template_id;
  std::string language;  // a lower-case ISO 639-1 code, "auto" or "auto-translate"
  ProgressCallback progress;  // after each chunk, multi-level only; may be empty
  std::uint64_t token_budget = 0;  // T
  std::optional<std::string> ollama_endpoint;
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<CustomCallSettings> custom_settings;
  std::optional<std::string> meeting_date;  // "YYYY-MM-DD"
  std::optional<shell::CancelToken> cancellation_token;
  BackoffSleeper sleep;  // empty: real timers
};

// Keep `request` alive until the task has finished (name it in a local before awaiting).
shell::Task<GenerationResult> generate_meeting_summary(const MeetingSummaryRequest& request);

// One call with the retry policy above; a token that fired after a failed attempt gives Cancelled. Keep `call`
// and `sleep` alive until the task has finished (a coroutine keeps references, so no defaulted argument here:
// the one-argument form waits on the runtime's timers).
shell::Task<LlmOutcome> generate_summary_with_retry(const ChatCall& call, const BackoffSleeper& sleep);
shell::Task<LlmOutcome> generate_summary_with_retry(const ChatCall& call);

}  // namespace corvane::summary
