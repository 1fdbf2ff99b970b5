/*
 * Turns a provider id into an engine or an error text, and builds a timed connection test and a
 * model listing on the same ids. The command lambdas decode their arguments and await the free
 * functions; the test function sends an id to the local or the remote check and logs the outcome
 * in one place. Failures travel as values: a Result error from engine creation and listing, a
 * result with success false from the tests. The id tables and literals are consulted in both
 * engine creation and testing, so a new id has to be handled in both.
 */
#include "transcription/providers/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "util/log.h"
#include "util/utf8.h"

namespace corvane::transcription {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::transcription::registry";

// Membership decides both how an engine is built and that the test goes over the network. The
// model listing does not consult this table.
constexpr std::array<std::string_view, 5> REMOTE_BATCH = {"groq", "openai", "together", "fireworks",
                                                          "openai-compatible"};
// These ids get a "not yet implemented" text, so a user can tell them from a mistyped id, which is
// reported as unknown.
constexpr std::array<std::string_view, 3> STREAMING = {"deepgram", "assemblyai", "elevenlabs"};

bool one_of(std::string_view id, std::span<const std::string_view> ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// create_engine spells out the same two ids. An id accepted here but not there would reach the
// local test and come back as an unknown provider.
bool is_local(std::string_view id) { return id == "localWhisper" || id == "parakeet"; }

// Starts counting when constructed, so it is declared first in each test. The steady clock never
// runs backwards, which keeps the difference from going negative before the cast to unsigned.
// Fractions are cut: 1.9 ms reads as 1.
class Stopwatch {
 public:
  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// For ids turned away before any check runs, hence a latency of 0 and no provider info.
ConnectionTestResult refused(std::string error) { return ConnectionTestResult{false, 0, std::move(error), {}}; }

}  // namespace

util::OrderedJson to_json(const ConnectionTestResult& result) {
  util::OrderedJson out = util::OrderedJson::object();
  out["success"] = result.success;
  out["latencyMs"] = result.latency_ms;
  if (result.error) out["error"] = *result.error;
  if (result.provider_info) out["providerInfo"] = *result.provider_info;
  return out;
}

util::Result<TranscriptionEngine> ProviderRegistry::create_engine(const database::TranscriptConfig& config,
                                                                  RemoteLimits limits) {
  const std::string& id = config.provider;
  if (one_of(id, REMOTE_BATCH)) {
    // The limits matter in this branch alone; the local and refused ids ignore them.
    auto provider = OpenAiCompatibleProvider::from_config(config, limits);
    if (!provider) return util::fail(provider.error());
    return TranscriptionEngine::provider(std::move(*provider));
  }
  if (id == "localWhisper") {
    // The local handle is both tested and moved into the result, so the engine that passed the
    // null check is the one returned, even if the slot changes in between.
    auto engine = whisper_engine_slot().get();
    if (!engine) return util::fail("Whisper engine not initialized. Please load a model first.");
    return TranscriptionEngine::whisper(std::move(engine));
  }
  if (id == "parakeet") {
    auto engine = parakeet_engine_slot().get();
    if (!engine) return util::fail("Parakeet engine not initialized. Please load a model first.");
    return TranscriptionEngine::parakeet(std::move(engine));
  }
  if (one_of(id, STREAMING)) {
    return util::fail(fmt::format("Streaming provider '{}' is not yet implemented. Coming in a future update.", id));
  }
  return util::fail(fmt::format("Unknown transcription provider: '{}'", id));
}

// Goes through create_engine, so an empty slot is reported with that method's own "not
// initialized" text.
ConnectionTestResult ProviderRegistry::test_local_provider(const database::TranscriptConfig& config) {
  const Stopwatch watch;
  auto engine = create_engine(config);
  if (!engine) return ConnectionTestResult{false, watch.elapsed_ms(), engine.error(), {}};
  bool loaded = false;
  std::optional<std::string> model;
  // The first accessor that yields something tells which kind of engine this is. The batch
  // provider branch serves direct callers with a remote configuration, because
  // test_transcription_provider sends just the two local ids here.
  if (auto whisper = engine->whisper_engine()) {
    loaded = whisper->try_is_model_loaded();
    model = whisper->try_get_current_model();
  } else if (auto parakeet = engine->parakeet_engine()) {
    loaded = parakeet->try_is_model_loaded();
    model = parakeet->try_get_current_model();
  } else if (auto provider = engine->batch_provider()) {
    loaded = provider->is_model_loaded();
    model = provider->get_current_model();
  }
  const std::string label = engine->label();
  if (!loaded) return ConnectionTestResult{false, watch.elapsed_ms(), "Engine initialized but no model is loaded", label};
  // The loaded flag and the model name come from two separate calls, so the name can be absent
  // although the flag was true; "unknown" then stands in for it.
  return ConnectionTestResult{true, watch.elapsed_ms(), std::nullopt,
                              fmt::format("{} - model: {}", label, model.value_or("unknown"))};
}

// The configuration is taken by value because the coroutine still reads it after the network wait,
// when a caller's object might be gone.
shell::Task<ConnectionTestResult> ProviderRegistry::test_remote_provider(database::TranscriptConfig config,
                                                                         std::chrono::milliseconds list_timeout) {
  const Stopwatch watch;
  auto resolved = OpenAiCompatibleProvider::resolve_base_url(config.provider, config.base_url);
  if (!resolved) co_return ConnectionTestResult{false, watch.elapsed_ms(), resolved.error(), {}};
  // The URL is consumed by the listing call, while the display name is kept for the info text
  // built after it.
  auto [url, display] = std::move(*resolved);
  auto models = co_await OpenAiCompatibleProvider::list_models(std::move(url), config.api_key, list_timeout);
  // Built before the listing is checked, so a failed listing and a missing model also tell the
  // user which service and model were tried.
  std::string info = fmt::format("{} - model: {}", display, config.model);
  if (!models) co_return ConnectionTestResult{false, watch.elapsed_ms(), models.error(), std::move(info)};
  // The whole id has to match: with "whisper-large-v3" configured, a service offering just
  // "whisper-large-v3-turbo" fails the test. An empty list fails too, with 0 in the message.
  if (std::find(models->begin(), models->end(), config.model) == models->end()) {
    co_return ConnectionTestResult{
        false, watch.elapsed_ms(),
        fmt::format("Connected successfully but model '{}' not found in {} available models", config.model,
                    models->size()),
        std::move(info)};
  }
  co_return ConnectionTestResult{true, watch.elapsed_ms(), std::nullopt, std::move(info)};
}

shell::Task<ConnectionTestResult> test_transcription_provider(database::TranscriptConfig config,
                                                              std::chrono::milliseconds list_timeout) {
  // Copied because the remote branch moves the configuration away, and the log lines after it
  // still need the id.
  const std::string provider = config.provider;
  CZ_INFO("Testing transcription provider: {} (model: {})", provider, config.model);
  ConnectionTestResult result;
  if (is_local(provider)) {
    result = ProviderRegistry::test_local_provider(config);
  } else if (one_of(provider, STREAMING)) {
    result = refused(fmt::format("Streaming provider '{}' connection testing is not yet implemented", provider));
  } else if (one_of(provider, REMOTE_BATCH)) {
    result = co_await ProviderRegistry::test_remote_provider(std::move(config), list_timeout);
  } else {
    CZ_WARN("Unknown provider for connection test: {}", provider);
    result = refused(fmt::format("Unknown provider: '{}'", provider));
  }
  // The branches above just fill in the result, so each outcome, refusals included, is logged here
  // once.
  if (result.success) {
    CZ_INFO("Provider test succeeded: {} ({}ms)", provider, result.latency_ms);
  } else {
    CZ_WARN("Provider test failed: {} - {}", provider, result.error.value_or("unknown error"));
  }
  co_return result;
}

shell::Task<util::Result<std::vector<std::string>>> list_transcription_models(
    std::string provider, std::optional<std::string> api_key, std::optional<std::string> base_url,
    std::chrono::milliseconds list_timeout) {
  CZ_INFO("Listing transcription models for provider: {}", provider);
  if (is_local(provider)) co_return util::fail("Local providers don't support remote model listing");
  // A key of blanks such as "   " becomes no key at all, unlike in test_remote_provider, which
  // passes it on unchanged.
  if (api_key && util::utf8_trim(*api_key).empty()) api_key.reset();
  auto resolved = OpenAiCompatibleProvider::resolve_base_url(provider, base_url);
  if (!resolved) co_return util::fail("Cannot resolve base URL: " + resolved.error());
  co_return co_await OpenAiCompatibleProvider::list_models(std::move(resolved->first), std::move(api_key),
                                                           list_timeout);
}

std::vector<shell::CommandEntry> provider_registry_commands() {
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "test_transcription_provider", shell::CommandMode::Task, 8,
      [](util::OrderedJson config) -> shell::Task<util::Result<util::OrderedJson>> {
        auto decoded = database::TranscriptConfig::from_command(config);
        // A decoding error is the one way this command fails. A failed connection test is still a
        // successful answer, carrying "success": false.
        if (!decoded) {
          co_return util::fail(shell::invalid_args_message("config", "test_transcription_provider", decoded.error()));
        }
        auto result = co_await test_transcription_provider(std::move(*decoded));
        co_return to_json(result);
      },
      shell::Arg<util::OrderedJson>{"config"}));
  out.push_back(shell::command(
      "list_transcription_models", shell::CommandMode::Task, 8,
      [](std::string provider, std::optional<std::string> api_key,
         std::optional<std::string> base_url) -> shell::Task<util::Result<std::vector<std::string>>> {
        co_return co_await list_transcription_models(std::move(provider), std::move(api_key), std::move(base_url));
      },
      shell::Arg<std::string>{"provider"}, shell::OptArg<std::string>{"apiKey"}, shell::OptArg<std::string>{"baseUrl"}));
  return out;
}

}  // namespace corvane::transcription
