/*
 * Turns audio samples into a transcript by posting them as a WAV form to a remote service and
 * reading whatever form of answer comes back; it also fetches and filters the service's model
 * list. A provider comes from from_config, which settles the base URL, key and client before any
 * request is made. Each transcribe call picks a response format, builds the form, posts it,
 * repeats once in the simpler format if the server refuses the first, and hands status and body to
 * parse_response. The learned response format and the prompt chain are the state shared between
 * calls, so the outcome of one request shapes the next. Failures travel back as values, with URLs
 * in transport error texts redacted on the way.
 */
#include "transcription/providers/openai_compatible.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "speech/convert.h"
#include "speech/presets.h"
#include "speech/telemetry.h"
#include "util/json.h"
#include "util/json_fields.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/url.h"
#include "util/utf8.h"

namespace corvane::transcription {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::transcription::openai_compatible";
constexpr std::string_view VERBOSE_JSON = "verbose_json";
constexpr std::string_view SIMPLE_JSON = "json";
// Only quoted in the too-short error as the expected minimum; at 16,000 samples per second it
// equals 0.1 s. transcribe itself refuses empty input only, so a clip of 800 samples is still
// sent.
constexpr std::size_t MIN_SAMPLES_REPORTED = 1600;
constexpr std::string_view NO_WORDS_REASON =
    "verbose_json response contained no usable word timestamps; degraded to text-only";
constexpr std::string_view SIMPLE_REASON = "plain JSON response (no verbose_json); word timestamps unavailable";
constexpr std::string_view TEXT_REASON = "plain text response; word timestamps unavailable";

bool blank(std::string_view text) { return util::utf8_trim(text).empty(); }

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Without a key there is no Authorization header at all, rather than one with an empty token, so
// services that need no key can be used. The trailing true marks the header as sensitive.
std::vector<net::HttpHeader> auth_headers(const std::optional<std::string>& api_key) {
  if (!api_key) return {};
  return {net::HttpHeader{"Authorization", "Bearer " + *api_key, true}};
}

util::Result<std::optional<double>> optional_number(const util::OrderedJson& object, std::string_view key) {
  return util::optional_f64(object, key);
}

// Keeps just what weighted_confidence needs. The segment's own text is checked by read_verbose but
// not stored, because the transcript comes from the top-level "text".
struct Segment {
  double start = 0.0;
  double end = 0.0;
  std::optional<double> avg_logprob;
};

// Both times are optional so that a word lacking one does not fail the whole response;
// verbose_result drops such words and counts them.
struct Word {
  std::string word;
  std::optional<double> start;
  std::optional<double> end;
};

struct VerboseResponse {
  std::string text;
  std::vector<Segment> segments;
  std::vector<Word> words;
};

// A list that may be absent or null (an empty list then).
util::Result<const util::OrderedJson*> optional_list(const util::OrderedJson& object, std::string_view key) {
  auto found = object.find(key);
  // A null pointer means "no list" and is a success, so callers test the Result first and the
  // pointer second.
  if (found == object.end() || found->is_null()) return static_cast<const util::OrderedJson*>(nullptr);
  if (!found->is_array()) return util::fail(util::invalid_type(*found, "a sequence"));
  // The pointer refers into the caller's document and is valid only while that document lives
  // unchanged.
  return &*found;
}

// Strict about types: one field of the wrong kind fails the whole read, and nothing partial is
// returned. parse_response relies on that failure to fall back to reading "text" alone.
util::Result<VerboseResponse> read_verbose(const util::OrderedJson& doc) {
  if (auto object = util::require_object(doc, "struct VerboseTranscriptionResponse"); !object) {
    return util::fail(object.error());
  }
  VerboseResponse out;
  auto text = util::field_string(doc, "text");
  if (!text) return util::fail(text.error());
  out.text = std::move(*text);
  // Language and duration are read for their type only; their values are not kept.
  if (auto language = util::optional_string(doc, "language"); !language) return util::fail(language.error());
  if (auto duration = optional_number(doc, "duration"); !duration) return util::fail(duration.error());
  auto segments = optional_list(doc, "segments");
  if (!segments) return util::fail(segments.error());
  if (*segments) {
    for (const auto& item : **segments) {
      if (auto object = util::require_object(item, "struct TranscriptionSegment"); !object) {
        return util::fail(object.error());
      }
      // Required although unused: a segment without a string "text" does not fit the verbose shape
      // and fails the read.
      if (auto t = util::field_string(item, "text"); !t) return util::fail(t.error());
      auto start = util::field_f64(item, "start");
      if (!start) return util::fail(start.error());
      auto end = util::field_f64(item, "end");
      if (!end) return util::fail(end.error());
      auto logprob = optional_number(item, "avg_logprob");
      if (!logprob) return util::fail(logprob.error());
      // Checked like the other optional numbers, then discarded; only avg_logprob feeds the
      // confidence.
      for (auto key : {"compression_ratio", "no_speech_prob"}) {
        if (auto v = optional_number(item, key); !v) return util::fail(v.error());
      }
      out.segments.push_back({*start, *end, *logprob});
    }
  }
  auto words = optional_list(doc, "words");
  if (!words) return util::fail(words.error());
  if (*words) {
    for (const auto& item : **words) {
      if (auto object = util::require_object(item, "struct TranscriptionWord"); !object) {
        return util::fail(object.error());
      }
      auto word = util::field_string(item, "word");
      if (!word) return util::fail(word.error());
      auto start = optional_number(item, "start");
      if (!start) return util::fail(start.error());
      auto end = optional_number(item, "end");
      if (!end) return util::fail(end.error());
      out.words.push_back({std::move(*word), *start, *end});
    }
  }
  return out;
}

// Averages the segments' log probabilities, weighted by duration, into a value from 0 to 1. For
// example, 2 s at -0.5 scores 0.75 and 1 s at -3.0 is clamped to -2.0 and scores 0, giving (2 *
// 0.75 + 1 * 0) / 3 = 0.5. Segments without avg_logprob count neither in the sum nor in the
// weight.
std::optional<float> weighted_confidence(const std::vector<Segment>& segments) {
  double weighted = 0.0;
  double total = 0.0;
  for (const auto& s : segments) {
    if (!s.avg_logprob) continue;
    // The floor gives a zero-length or reversed segment a tiny positive weight. It also keeps the
    // total above zero as soon as one segment is counted, so the division below cannot be by zero.
    const double w = std::max(s.end - s.start, 0.001);
    const double lp = std::clamp(*s.avg_logprob, -2.0, 0.0);
    // Maps the clamped range -2..0 linearly onto 0..1: -2 gives 0, -1 gives 0.5 and 0 gives 1.
    const double score = std::clamp((std::min(lp, 0.0) + 2.0) * 0.5, 0.0, 1.0);
    weighted += w * score;
    total += w;
  }
  // Reached with a zero total only when no segment carried avg_logprob, or there were no segments;
  // the confidence is then absent rather than 0, which would read as a very poor result.
  if (total == 0.0) return std::nullopt;
  return static_cast<float>(weighted / total);
}

// Builds the result from a reply that read_verbose accepted. Text and confidence are kept even
// when no word has usable timing; only the word list is then left out.
speech::TranscriptResult verbose_result(VerboseResponse response) {
  speech::TranscriptResult result;
  result.confidence = weighted_confidence(response.segments);
  result.text = std::string(util::utf8_trim(response.text));
  std::vector<speech::WordTiming> words;
  for (auto& w : response.words) {
    // Moves the strings out of response.words but leaves the vector's length alone, so the size
    // can still be used below for the dropped count and the telemetry total.
    if (w.start && w.end) words.push_back(speech::WordTiming{std::move(w.word), *w.start, *w.end, std::nullopt});
  }
  // With 10 words received and 2 lacking a start or an end, 8 are kept and dropped is 2.
  const std::size_t dropped = response.words.size() - words.size();
  if (dropped > 0) {
    CZ_WARN("openai-compat: dropped {}/{} words with missing start/end timing", dropped, response.words.size());
  }
  // Covers both a reply without words and one whose words all lacked timing. result.words stays at
  // its default instead of being set to an empty list, and the result is counted as degraded.
  if (words.empty()) {
    speech::telemetry::emit_degraded(speech::telemetry::OPENAI_COMPATIBLE_DEGRADED_COUNTER, speech::telemetry::OPENAI_COMPATIBLE_PROVIDER,
                             NO_WORDS_REASON);
  } else {
    result.words = std::move(words);
  }
  // Counts the words as received, including dropped ones. The total is emitted for degraded
  // results too, here and in text_only_result, so degraded results can be set against all results.
  speech::telemetry::emit_total(speech::telemetry::OPENAI_COMPATIBLE_TOTAL_COUNTER, speech::telemetry::OPENAI_COMPATIBLE_PROVIDER,
                        response.words.size());
  CZ_DEBUG("Parsed verbose response: {} chars, {} segments, {} words, confidence: {}",
           util::utf8_scalar_count(result.text), response.segments.size(), response.words.size(),
           result.confidence ? fmt::format("{}", *result.confidence) : std::string("None"));
  return result;
}

// For replies without word timing: confidence and words stay at their defaults, and the total is
// reported with 0 words. The text is stored as given, so callers trim it first.
speech::TranscriptResult text_only_result(std::string text, std::string_view reason) {
  speech::telemetry::emit_degraded(speech::telemetry::OPENAI_COMPATIBLE_DEGRADED_COUNTER, speech::telemetry::OPENAI_COMPATIBLE_PROVIDER, reason);
  speech::telemetry::emit_total(speech::telemetry::OPENAI_COMPATIBLE_TOTAL_COUNTER, speech::telemetry::OPENAI_COMPATIBLE_PROVIDER, 0);
  speech::TranscriptResult result;
  result.text = std::move(text);
  return result;
}

// Compares bytes and so is case-sensitive; callers lower the text first and pass lowercase
// prefixes.
bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != text.npos; });
}

// Turns a transport failure of the first request into the caller's error. Failures after the
// response headers are handled first, since the server was then reached and advice about overload
// or connection would mislead.
speech::TranscriptionError send_failure(const net::HttpError& error, std::string_view base_url) {
  const std::string detail = util::redact_urls_in_text(error.message);
  if (error.after_headers) {
    std::string text = read_failure("Failed to read response", error);
    return error.is_timeout() ? speech::TranscriptionError::timeout(std::move(text))
                              : speech::TranscriptionError::engine_failed(std::move(text));
  }
  if (error.is_timeout()) return speech::TranscriptionError::timeout("Request timed out. The API server may be overloaded.");
  if (error.is_connect()) {
    // Looks for the local host names anywhere in the URL; the result only adds a hint to the
    // message and does not change the kind of error.
    const bool local_https = base_url.starts_with("https://") && (base_url.find("localhost") != base_url.npos ||
                                                                  base_url.find("127.0.0.1") != base_url.npos);
    return speech::TranscriptionError::engine_failed(
        fmt::format("Connection failed: {}.{} Check the base URL and network.", detail,
                    local_https ? " Hint: use http:// instead of https:// for local servers." : ""));
  }
  return speech::TranscriptionError::engine_failed("HTTP request failed: " + detail);
}

// Same split between time-out and engine failure as send_failure, but the texts name the retry, so
// a log shows which of the two requests failed. It carries no connection hints.
speech::TranscriptionError retry_failure(const net::HttpError& error) {
  std::string text = error.after_headers ? read_failure("Failed to read retry response", error)
                                         : "Retry failed: " + util::redact_urls_in_text(error.message);
  return error.is_timeout() ? speech::TranscriptionError::timeout(std::move(text))
                            : speech::TranscriptionError::engine_failed(std::move(text));
}

// Awaited when no runtime is at hand: the exchange already ran inline.
shell::Task<net::HttpOutcome> ready(std::shared_ptr<net::HttpOutcome> held) { co_return std::move(*held); }

}  // namespace

// A plain function, not a coroutine: outside a runtime the whole exchange runs during this call,
// before the task is returned, and the caller's thread is blocked until it ends. The closure owns
// client and request, so neither depends on the caller's lifetime once handed over.
shell::Task<net::HttpOutcome> send_on_blocking_pool(std::shared_ptr<net::HttpClient> client, net::HttpRequest request) {
  auto work = [client = std::move(client), request = std::move(request)]() { return client->send(request); };
  if (auto* runtime = shell::Runtime::current()) return runtime->spawn_blocking(std::move(work));
  auto outcome = std::make_shared<net::HttpOutcome>(work());
  return ready(std::move(outcome));
}

// Collects views of the words in one pass, then copies only the last ones. With max_words 2, "a
// b\nc" gives "b c": runs of white space shrink to one space. A limit of 0 gives no value, as does
// text without words.
std::optional<std::string> extract_prompt_tail(std::string_view text, std::size_t max_words) {
  std::vector<std::string_view> words;
  constexpr std::size_t none = std::string_view::npos;
  std::size_t word_start = none;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    util::utf8_next(text, next);
    // Steps by whole characters and lets utf8_trim decide what is white space, so a multi-byte
    // character is never split between two words.
    const bool space = util::utf8_trim(text.substr(pos, next - pos)).empty();
    if (space && word_start != none) {
      words.push_back(text.substr(word_start, pos - word_start));
      word_start = none;
    } else if (!space && word_start == none) {
      word_start = pos;
    }
    pos = next;
  }
  // The loop stores a word only when white space follows it, so a word that runs to the end of the
  // text is added here.
  if (word_start != none) words.push_back(text.substr(word_start));
  if (words.empty() || max_words == 0) return std::nullopt;
  // Guards the unsigned subtraction: 3 words with a limit of 50 start at 0 instead of wrapping
  // round to a huge index.
  const std::size_t first = words.size() > max_words ? words.size() - max_words : 0;
  std::string out;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

std::string read_failure(std::string_view context, const net::HttpError& error) {
  return fmt::format("{}: {}", context, util::redact_urls_in_text(error.message));
}

std::string redacted_error_body(std::string_view body) {
  const std::string redacted = util::redact_secrets(util::redact_urls_in_text(body));
  return std::string(util::utf8_cut(redacted, ERROR_BODY_CHARS));
}

util::Status OpenAiCompatibleProvider::validate_url_scheme(std::string_view url) {
  auto parsed = util::parse_url(url);
  if (!parsed) return util::fail(fmt::format("Invalid URL '{}': {}", util::redact_url(url), "not an absolute URL"));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return util::fail(fmt::format("Invalid URL scheme '{}'. Only http and https are allowed.", parsed->scheme));
  }
  return util::ok();
}

util::Result<std::pair<std::string, std::string>> OpenAiCompatibleProvider::resolve_base_url(
    std::string_view provider_id, const std::optional<std::string>& base_url) {
  std::string url;
  std::string display;
  if (auto preset = speech::find_provider_preset(provider_id)) {
    // A configured URL wins over the preset's default. Only an absent one falls back, so an empty
    // string goes on to validation instead.
    if (base_url) {
      url = *base_url;
    } else if (preset->default_base_url) {
      url = std::string(*preset->default_base_url);
    } else {
      return util::fail(
          fmt::format("Provider '{}' requires a base URL. Please set it in the settings.", provider_id));
    }
    display = std::string(preset->display_name);
  } else {
    if (!base_url) return util::fail(fmt::format("Unknown provider '{}' requires a base URL", provider_id));
    url = *base_url;
    display = fmt::format("Custom ({})", provider_id);
  }
  // Stripped before validation, so the text that is checked is exactly the one stored and later
  // joined with the request path.
  url = strip_trailing_slashes(std::move(url));
  if (auto valid = validate_url_scheme(url); !valid) return util::fail(valid.error());
  return std::pair{std::move(url), std::move(display)};
}

util::Result<std::shared_ptr<OpenAiCompatibleProvider>> OpenAiCompatibleProvider::from_config(
    const database::TranscriptConfig& config, RemoteLimits limits, std::function<bool()> request_cancelled) {
  auto resolved = resolve_base_url(config.provider, config.base_url);
  if (!resolved) return util::fail(resolved.error());
  auto client = net::HttpClient::create(net::HttpLimits{.total_timeout = limits.transcribe_total});
  if (!client) return util::fail("Failed to create HTTP client: " + client.error());
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new inside this member.
  auto provider = std::shared_ptr<OpenAiCompatibleProvider>(new OpenAiCompatibleProvider());
  provider->base_url_ = std::move(resolved->first);
  provider->display_name_ = std::move(resolved->second);
  provider->model_ = config.model;
  // A blank key is treated as no key, which makes has_api_key false and leaves the Authorization
  // header out.
  if (config.api_key && !blank(*config.api_key)) provider->api_key_ = config.api_key;
  provider->client_ = std::move(*client);
  provider->request_cancelled_ = std::move(request_cancelled);
  CZ_INFO("Created OpenAI-compatible provider: {} (base_url: {}, model: {})", provider->display_name_,
          util::redact_url(provider->base_url_), provider->model_);
  return provider;
}

// Returns the matching literal rather than a view of display_name_, so the result stays valid
// after the provider is gone. Custom providers, named "Custom (...)", get the generic name.
std::string_view OpenAiCompatibleProvider::provider_name() const {
  for (std::string_view known : {"Groq", "OpenAI", "Together AI", "Fireworks AI"}) {
    if (display_name_ == known) return known;
  }
  return "OpenAI-Compatible";
}

// Takes the WAV bytes by value and moves them into the form, so a caller that sends twice has to
// encode the audio twice.
std::expected<std::vector<net::MultipartPart>, speech::TranscriptionError> OpenAiCompatibleProvider::build_form(
    std::string wav, const std::optional<std::string>& language, std::string_view response_format) const {
  std::vector<net::MultipartPart> form;
  form.push_back({"file", std::move(wav), "audio.wav", "audio/wav"});
  form.push_back({"model", model_, std::nullopt, std::nullopt});
  form.push_back({"response_format", std::string(response_format), std::nullopt, std::nullopt});
  if (response_format == VERBOSE_JSON) form.push_back({"timestamp_granularities[]", "word", std::nullopt, std::nullopt});
  if (language && *language != "auto" && *language != "auto-translate") {
    form.push_back({"language", *language, std::nullopt, std::nullopt});
  }
  {
    // The block limits the lock to copying the prompt. A poisoned lock costs only the context: the
    // request goes out without a prompt instead of failing.
    auto chain = prompt_chain_.lock();
    if (chain.poisoned()) {
      CZ_WARN("Prompt chain mutex poisoned, returning None: {}", "an earlier holder failed");
    } else if (*chain) {
      form.push_back({"prompt", **chain, std::nullopt, std::nullopt});
    }
  }
  return form;
}

// Returns a copy because the map entry may be changed by another task once the lock is released. A
// model with no entry has not been refused yet and gets verbose_json, the format that can bring
// word times.
std::string OpenAiCompatibleProvider::response_format_for_model() const {
  auto formats = response_formats_.lock();
  if (formats.poisoned()) {
    CZ_WARN("Response format mutex poisoned, defaulting to verbose_json: {}", "an earlier holder failed");
    return std::string(VERBOSE_JSON);
  }
  auto found = formats->find(model_);
  return found == formats->end() ? std::string(VERBOSE_JSON) : found->second;
}

void OpenAiCompatibleProvider::update_prompt_chain(std::string_view text) const {
  // Worked out before locking, so the lock is not held while the text is scanned. Text without
  // words returns early and leaves the previous prompt in place.
  auto tail = extract_prompt_tail(text, PROMPT_TAIL_WORDS);
  if (!tail) return;
  auto chain = prompt_chain_.lock();
  if (chain.poisoned()) {
    CZ_WARN("Prompt chain mutex poisoned, skipping update: {}", "an earlier holder failed");
    return;
  }
  *chain = std::move(*tail);
}

// Shared by the first request and the retry, so both carry the same URL, key, redirect rule and
// cancel check.
shell::Task<net::HttpOutcome> OpenAiCompatibleProvider::post(std::vector<net::MultipartPart> form) const {
  net::HttpRequest request;
  request.method = net::HttpMethod::Post;
  request.url = base_url_ + "/v1/audio/transcriptions";
  request.headers = auth_headers(api_key_);
  // The meeting's audio and the key go to the host the user configured and nowhere else: a redirect is the answer.
  request.follow_redirects = false;
  request.multipart = std::move(form);
  // Both requests of one transcribe call poll the same callback, so a cancel during the retry is
  // seen as well.
  request.cancelled = request_cancelled_;
  auto client = client_;
  co_return co_await send_on_blocking_pool(std::move(client), std::move(request));
}

// Members are read again after each co_await, so the provider must stay alive until the task
// finishes. The samples are held by value in the coroutine for the same span because the retry
// encodes them again.
shell::Task<speech::batch::TranscribeOutcome> OpenAiCompatibleProvider::transcribe(std::vector<float> samples,
                                                                           std::optional<std::string> language) const {
  if (samples.empty()) co_return std::unexpected(speech::TranscriptionError::audio_too_short(0, MIN_SAMPLES_REPORTED));
  const std::string format = response_format_for_model();
  auto form = build_form(speech::convert::f32_to_wav_bytes(samples, REMOTE_SAMPLE_RATE), language, format);
  if (!form) co_return std::unexpected(form.error());
  CZ_DEBUG("Sending transcription request to {} (model: {})",
           util::redact_url(base_url_ + "/v1/audio/transcriptions"), model_);
  net::HttpOutcome sent = co_await post(std::move(*form));
  if (!sent) co_return std::unexpected(send_failure(sent.error(), base_url_));

  speech::batch::TranscribeOutcome outcome;
  // Only a 400 whose body names the format parameter or value leads to a retry; any other 400,
  // such as one about an unknown model, goes to parse_response and becomes an API error.
  const bool refuses_verbose = sent->status == 400 && contains_any(sent->body, {"response_format", "verbose_json"});
  if (refuses_verbose) {
    CZ_INFO("Server rejected verbose_json for model '{}', retrying with json format", model_);
    {
      // The inner block releases the lock before the retry is awaited; held across the suspension
      // it would block other tasks for a whole request. The entry is written before the retry is
      // sent, so it stays even if that fails. With a poisoned lock this retry still uses json, but
      // nothing is remembered.
      auto formats = response_formats_.lock();
      if (formats.poisoned()) {
        CZ_WARN("Response format mutex poisoned, skipping downgrade: {}", "an earlier holder failed");
      } else {
        (*formats)[model_] = std::string(SIMPLE_JSON);
      }
    }
    // The first WAV was moved into the first form, so it is encoded afresh. The prompt is read
    // again too and may differ if another transcription finished in between.
    auto retry_form = build_form(speech::convert::f32_to_wav_bytes(samples, REMOTE_SAMPLE_RATE), language, SIMPLE_JSON);
    if (!retry_form) co_return std::unexpected(retry_form.error());
    net::HttpOutcome retried = co_await post(std::move(*retry_form));
    if (!retried) co_return std::unexpected(retry_failure(retried.error()));
    outcome = parse_response(static_cast<std::uint16_t>(retried->status), retried->body);
  } else {
    outcome = parse_response(static_cast<std::uint16_t>(sent->status), sent->body);
  }
  // Failed and empty outcomes leave the chain alone, so a silent stretch does not erase the
  // context gathered from earlier speech.
  if (outcome && !outcome->text.empty()) update_prompt_chain(outcome->text);
  co_return outcome;
}

// Does nothing: the prompt chain is fed by transcribe itself, not by the texts accepted later.
shell::Task<void> OpenAiCompatibleProvider::record_accepted_transcription(std::string_view) const { co_return; }

shell::Task<void> OpenAiCompatibleProvider::record_accepted_language(std::optional<std::string>) const { co_return; }

// Tries the richest reading first and falls back step by step: verbose JSON, then "text" alone,
// then plain text. It is static and touches no provider state, so learning from the result is left
// to transcribe.
speech::batch::TranscribeOutcome OpenAiCompatibleProvider::parse_response(std::uint16_t status, std::string_view body) {
  // This and the 401 check must come before the general one for 400 and above, which would
  // otherwise catch them and lose the specific message.
  if (status == 429) {
    return std::unexpected(speech::TranscriptionError::engine_failed(
        "Rate limited by the transcription provider: too many requests. Please wait a minute and try again."));
  }
  if (status == 401) return std::unexpected(speech::TranscriptionError::engine_failed("Authentication failed: invalid API key"));
  if (status >= 400) {
    return std::unexpected(
        speech::TranscriptionError::engine_failed(fmt::format("API error (HTTP {}): {}", status, redacted_error_body(body))));
  }
  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing,
  // which is the normal path for plain text answers.
  const auto doc = util::OrderedJson::parse(body, nullptr, false);
  if (!doc.is_discarded()) {
    // Absent segment and word lists do not fail read_verbose, so a reply lacking them can be taken
    // here and is then reported as having no usable word times.
    if (auto verbose = read_verbose(doc)) return verbose_result(std::move(*verbose));
    if (doc.is_object()) {
      // Reached when the verbose shape was refused, for example because "words" is a number; the
      // transcript is still saved, without times or confidence.
      if (auto text = util::field_string(doc, "text")) {
        std::string trimmed(util::utf8_trim(*text));
        CZ_DEBUG("Parsed simple JSON response: {} chars", util::utf8_scalar_count(trimmed));
        return text_only_result(std::move(trimmed), SIMPLE_REASON);
      }
    }
  }
  const std::string_view trimmed = util::utf8_trim(body);
  if (trimmed.empty()) return std::unexpected(speech::TranscriptionError::engine_failed("Empty response from transcription API"));
  // The longest prefix tested has 9 characters, so lowering the first 16 is enough and a long
  // transcript is not copied whole.
  const std::string lower = util::utf8_to_lower(util::utf8_cut(trimmed, 16));
  if (starts_with_any(lower, {"<html", "<!doctype", "<head"})) {
    return std::unexpected(speech::TranscriptionError::engine_failed(
        "Received HTML instead of transcription. The API server may be behind a proxy or down for maintenance."));
  }
  CZ_DEBUG("Treating response as plain text: {} chars", util::utf8_scalar_count(trimmed));
  return text_only_result(std::string(trimmed), TEXT_REASON);
}

// Matches on lowercased ids but returns them as the service spelled them, in their original order.
// "whisper-1" is kept and "tts-1" falls to the prefix list.
std::vector<std::string> OpenAiCompatibleProvider::filter_audio_models(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    const std::string lower = util::utf8_to_lower(id);
    if (starts_with_any(lower, {"chatgpt-", "o1-", "o3-", "o4-", "dall-e", "tts-", "text-"})) continue;
    if (!contains_any(lower, {"whisper", "audio", "transcri", "speech", "stt", "parakeet", "canary"})) continue;
    // Drops general chat models that merely handle sound: "gpt-4o-audio-preview" passes the
    // keyword test through "audio" but is removed here, while "gpt-4o-transcribe" stays.
    if (lower.starts_with("gpt-") && !contains_any(lower, {"transcri", "whisper"})) continue;
    out.push_back(id);
  }
  return out;
}

shell::Task<util::Result<std::vector<std::string>>> OpenAiCompatibleProvider::list_models(
    std::string base_url, std::optional<std::string> api_key, std::chrono::milliseconds total_timeout) {
  const std::string url = strip_trailing_slashes(std::move(base_url)) + "/v1/models";
  auto client = net::HttpClient::create(net::HttpLimits{.total_timeout = total_timeout});
  if (!client) co_return util::fail("HTTP client error: " + client.error());
  net::HttpRequest request;
  request.url = url;
  request.headers = auth_headers(api_key);
  request.follow_redirects = false;
  net::HttpOutcome sent = co_await send_on_blocking_pool(std::move(*client), std::move(request));
  if (!sent) {
    // after_headers tells a service that answered but broke off from one that could not be
    // reached.
    co_return util::fail(read_failure(sent.error().after_headers ? "Failed to read response" : "Failed to fetch models",
                                      sent.error()));
  }
  // Redirects are not followed, so a 3xx status is reported here as an error along with the other
  // codes outside 200 to 299.
  if (sent->status < 200 || sent->status > 299) {
    co_return util::fail(fmt::format("Models API returned HTTP {}: {}", sent->status, redacted_error_body(sent->body)));
  }
  const auto doc = util::OrderedJson::parse(sent->body, nullptr, false);
  if (doc.is_discarded()) co_return util::fail("Failed to parse models response: expected a JSON document");
  if (auto object = util::require_object(doc, "struct ModelsResponse"); !object) {
    co_return util::fail("Failed to parse models response: " + object.error());
  }
  auto data = util::require_field(doc, "data");
  if (!data) co_return util::fail("Failed to parse models response: " + data.error());
  if (!(*data)->is_array()) {
    co_return util::fail("Failed to parse models response: " + util::invalid_type(**data, "a sequence"));
  }
  std::vector<std::string> ids;
  // One malformed entry fails the whole listing instead of being skipped, so a caller never gets a
  // silently shortened list.
  for (const auto& entry : **data) {
    if (auto object = util::require_object(entry, "struct ModelEntry"); !object) {
      co_return util::fail("Failed to parse models response: " + object.error());
    }
    auto id = util::field_string(entry, "id");
    if (!id) co_return util::fail("Failed to parse models response: " + id.error());
    ids.push_back(std::move(*id));
  }
  auto audio = filter_audio_models(ids);
  // Taken before the move below, which may empty the vector; a count of 0 in the log means the
  // unfiltered list was returned.
  const std::size_t audio_count = audio.size();
  // When the filter matches nothing, all ids are offered, so a service with unusual model names
  // does not appear to have none.
  std::vector<std::string> result = audio.empty() ? std::move(ids) : std::move(audio);
  CZ_INFO("Fetched {} models from {} ({} audio-specific)", result.size(), util::redact_url(url), audio_count);
  co_return result;
}

}  // namespace corvane::transcription
