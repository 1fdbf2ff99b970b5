// The remote speech engine: sends a stretch of 16 kHz mono audio, as an in-memory WAV file in a multipart form,
// to a service speaking the OpenAI audio-transcription protocol (POST "{base}/v1/audio/transcriptions") and
// reads its answer (verbose JSON with segments and words, plain JSON, or plain text) into a TranscriptResult.
// The same unit lists a service's models (GET "{base}/v1/models") for the settings screen.
//
// One provider is built per recording or batch job with from_config. It learns two things for its lifetime: the
// prompt chain (the last 50 words of the latest non-empty result, sent as the next request's "prompt") and, per
// model, the response format the server accepts: a server that refuses "verbose_json" with a 400 naming it is
// retried once with "json" and asked for "json" from then on.
//
// Errors: configuration problems are texts from from_config / resolve_base_url; transport and service failures
// are TranscriptionError values (time-outs `Timeout`, everything else `EngineFailed`). Every error text that can
// carry a URL or a server answer is redacted (URLs, then secrets) before it leaves; an error body is redacted
// whole before it is cut to 200 characters, so a key that crosses the cut leaves nothing behind. The API key
// travels only in the Authorization header, marked sensitive, and only when it holds a non-blank character.
//
// Concurrency: a provider is shared and may transcribe from several tasks at once; its two pieces of learned
// state have their own locks, each held for a lookup or an assignment only. Requests run on the blocking pool of
// the awaiting task's runtime (inline when awaited outside a runtime); the provider starts no tasks of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "speech/batch/traits.h"
#include "database/transcript_config.h"
#include "net/http_client.h"
#include "shell/runtime.h"
#include "util/poisonable_mutex.h"
#include "util/result.h"

namespace corvane::transcription {

inline constexpr std::chrono::seconds TRANSCRIBE_REQUEST_TIMEOUT{30};
inline constexpr std::chrono::seconds LIST_MODELS_TIMEOUT{15};
inline constexpr std::uint32_t REMOTE_SAMPLE_RATE = 16'000;
inline constexpr std::size_t PROMPT_TAIL_WORDS = 50;
inline constexpr std::size_t ERROR_BODY_CHARS = 200;

// The time limits of the provider's requests (tests inject short ones).
struct RemoteLimits {
  std::chrono::milliseconds transcribe_total{TRANSCRIBE_REQUEST_TIMEOUT};
  std::chrono::milliseconds list_total{LIST_MODELS_TIMEOUT};
};

class OpenAiCompatibleProvider final : public speech::batch::BatchTranscriptionProvider {
 public:
  // Resolves the base URL, keeps a key with a non-blank character (untrimmed) and builds the client. A batch job
  // passes `request_cancelled` (its pause and cancel flags): every transcription request polls it and ends
  // early once it answers true. Errors: resolve_base_url's, "Failed to create HTTP client: {}".
  static util::Result<std::shared_ptr<OpenAiCompatibleProvider>> from_config(
      const database::TranscriptConfig& config, RemoteLimits limits = {},
      std::function<bool()> request_cancelled = {});
  // (base URL without trailing "/", display name). A preset id takes the given URL (any text, even empty) or the
  // preset's default; an unknown id needs a URL and is named "Custom ({id})". Errors: "Provider '{}' requires a
  // base URL. Please set it in the settings.", "Unknown provider '{}' requires a base URL", validate_url_scheme's.
  static util::Result<std::pair<std::string, std::string>> resolve_base_url(
      std::string_view provider_id, const std::optional<std::string>& base_url);
  // Errors: "Invalid URL '{}': {}" (URL redacted), "Invalid URL scheme '{}'. Only http and https are allowed."
  static util::Status validate_url_scheme(std::string_view url);

  // The model ids of a service (speech models when any id looks like one, else all).
  // Errors: "HTTP client error: {}", "Failed to fetch models: {}", "Models API returned HTTP {}: {}",
  // "Failed to read response: {}", "Failed to parse models response: {}".
  static shell::Task<util::Result<std::vector<std::string>>> list_models(
      std::string base_url, std::optional<std::string> api_key,
      std::chrono::milliseconds total_timeout = LIST_MODELS_TIMEOUT);
  static std::vector<std::string> filter_audio_models(const std::vector<std::string>& ids);

  // The form of one request: "file" (audio.wav, audio/wav), "model", "response_format",
  // "timestamp_granularities[]"=word (verbose_json only), "language" (not for "auto"/"auto-translate"),
  // "prompt" (when the chain holds one), in that order.
  std::expected<std::vector<net::MultipartPart>, speech::TranscriptionError> build_form(
      std::string wav, const std::optional<std::string>& language, std::string_view response_format) const;
  static speech::batch::TranscribeOutcome parse_response(std::uint16_t status, std::string_view body);
  void update_prompt_chain(std::string_view text) const;

  // The trait.
  std::string_view provider_name() const override;
  speech::ProviderType provider_type() const override { return speech::ProviderType::RemoteBatch; }
  std::uint32_t preferred_sample_rate() const override { return REMOTE_SAMPLE_RATE; }
  bool supports_diarization() const override { return false; }
  bool is_model_loaded() const override { return true; }
  std::optional<std::string> get_current_model() const override { return model_; }
  shell::Task<speech::batch::TranscribeOutcome> transcribe(std::vector<float> samples,
                                                   std::optional<std::string> language) const override;
  shell::Task<void> record_accepted_transcription(std::string_view text) const override;
  shell::Task<void> record_accepted_language(std::optional<std::string> language) const override;

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  const std::string& display_name() const { return display_name_; }
  bool has_api_key() const { return api_key_.has_value(); }

 private:
  OpenAiCompatibleProvider() = default;
  shell::Task<net::HttpOutcome> post(std::vector<net::MultipartPart> form) const;
  std::string response_format_for_model() const;

  std::string base_url_;
  std::string model_;
  std::string display_name_;
  std::optional<std::string> api_key_;
  std::shared_ptr<net::HttpClient> client_;
  std::function<bool()> request_cancelled_;
  mutable util::PoisonableMutex<std::optional<std::string>> prompt_chain_{std::nullopt};
  mutable util::PoisonableMutex<std::map<std::string, std::string>> response_formats_{{}};
};

// The last `max_words` words of a text joined by single spaces; none when it has no word.
std::optional<std::string> extract_prompt_tail(std::string_view text, std::size_t max_words);
// "{context}: {error}" with URLs in the error redacted.
std::string read_failure(std::string_view context, const net::HttpError& error);
// The redacted head of a service's error body: URLs, then secrets, redacted; then cut to 200 characters.
std::string redacted_error_body(std::string_view body);

// Runs one request on the blocking pool of the awaiting task's runtime (inline outside a runtime).
shell::Task<net::HttpOutcome> send_on_blocking_pool(std::shared_ptr<net::HttpClient> client, net::HttpRequest request);

}  // namespace corvane::transcription
