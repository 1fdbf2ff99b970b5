/*
 * Turns a job's provider and model names into a speech engine that is ready to transcribe.
 * `prepare_import_engine` checks the application state, evaluates the speaker gate, then hands
 * over to one of three helpers, which set `prepared.engine` as their last step, so an engine is
 * present only after its preparation succeeded. The helpers reach engines, keys and settings
 * through `EngineSources` alone; `ShellEngineSources` answers from the shell and the engine slots.
 * `EngineRules` varies error texts, model defaults and the reset order within the same code path.
 */
#include "import/engines.h"

#include <fmt/format.h>

#include "audio/common/transcription_audio.h"
#include "config/speaker_diarization_config.h"
#include "database/app_state.h"
#include "database/settings_repository.h"
#include "util/log.h"
#include "shell/state.h"
#include "util/utf8.h"

namespace corvane::import {
namespace {

constexpr std::string_view kLogTarget = "corvane::import::engines";

namespace tx = transcription;

constexpr std::string_view PARAKEET = "parakeet";
constexpr std::string_view OPENAI_COMPATIBLE = "openai-compatible";
constexpr std::string_view DEFAULT_WHISPER_MODEL = "small";
constexpr std::string_view DEFAULT_PARAKEET_MODEL = "parakeet-tdt-0.6b-v3-int8";

class ShellEngineSources final : public EngineSources {
 public:
  explicit ShellEngineSources(shell::Shell& shell) : shell_(shell) {}

  bool app_state_available() override { return app() != nullptr; }
  util::Result<bool> speaker_diarization_gate() override {
    return config::speaker_diarization::is_speaker_diarization_effectively_enabled();
  }
  // An import right after launch may come before the start-up init has run: the engine is then set up here.
  std::shared_ptr<tx::WhisperEngineInterface> whisper_engine() override {
    if (auto engine = tx::whisper_engine_slot().get()) return engine;
    // The init reports only success or failure, so the slot is read again after it. A failed init
    // is just logged here; if the slot is still empty, the null pointer becomes "Whisper engine
    // not initialized" in `prepare_whisper`.
    if (auto init = tx::whisper_init(); !init) CZ_WARN("Whisper engine init on first use failed: {}", init.error());
    return tx::whisper_engine_slot().get();
  }
  std::shared_ptr<tx::ParakeetEngineInterface> parakeet_engine() override {
    if (auto engine = tx::parakeet_engine_slot().get()) return engine;
    if (auto init = tx::parakeet_init(); !init) CZ_WARN("{}", init.error());
    return tx::parakeet_engine_slot().get();
  }
  util::Result<std::optional<std::string>> transcript_api_key(std::string_view provider) override {
    auto state = app();
    if (!state) return util::fail("App state not available");
    return audio::common::load_transcript_api_key(state->database_manager.pool(), shell_.stores(), provider);
  }
  util::Result<database::TranscriptStoreFields> transcript_store_fields() override {
    return database::read_transcript_store_fields(shell_.stores());
  }
  util::Result<std::optional<StoredTranscriptChoice>> transcript_config() override {
    auto state = app();
    if (!state) return util::fail("App state not available");
    auto row = database::SettingsRepository::get_transcript_config(state->database_manager.pool());
    if (!row) return util::fail(row.error().text());
    // Two layers: the outer result says whether the query worked, the inner optional whether a
    // settings row exists. A missing row is therefore a success with no value, which callers
    // answer with defaults.
    if (!*row) return std::optional<StoredTranscriptChoice>();
    return std::optional<StoredTranscriptChoice>(StoredTranscriptChoice{(*row)->provider, (*row)->model});
  }

 private:
  // Looked up anew on each call, so a state registered after this object was built is still found.
  // Callers keep the returned pointer in a local while they use the pool.
  std::shared_ptr<database::AppState> app() { return shell_.state().try_get<database::AppState>(); }
  shell::Shell& shell_;
};

// A gate that cannot be evaluated counts as off: the run goes on without speaker identification
// instead of failing.
bool diarization_enabled_from_gate(const BatchRunProfile& profile, const util::Result<bool>& gate) {
  if (gate) return *gate;
  CZ_WARN("{}: could not evaluate speaker diarization gate ({}); skipping speaker identification", profile.name,
          gate.error());
  return false;
}

std::string shown_model(const std::optional<std::string>& value) { return value ? *value : std::string("none"); }

// Precedence: the job's own model, then the rule's lookup, then `fallback`. With no model in the
// request and no rule, "whisper" gives "small". Only the rule's lookup can fail.
util::Result<std::string> local_model(EngineSources& sources, const EngineRules& rules,
                                      const ImportEngineRequest& request, std::string_view engine,
                                      std::string_view fallback) {
  if (request.model) return *request.model;
  if (rules.local_model) return rules.local_model(sources, engine);
  return std::string(fallback);
}

shell::Task<util::Status> prepare_whisper(EngineSources& sources, PreparedEngine& prepared,
                                          const ImportEngineRequest& request, const EngineRules& rules) {
  auto engine = sources.whisper_engine();
  if (!engine) co_return util::fail("Whisper engine not initialized");
  // With the default rules the reset comes before the model is chosen and loaded, so a later
  // failure leaves the engine already reset. With `reset_whisper_after_load` the reset is reached
  // only after a successful load.
  if (!rules.reset_whisper_after_load) co_await engine->reset_transcription_state();
  auto chosen = local_model(sources, rules, request, "whisper", DEFAULT_WHISPER_MODEL);
  if (!chosen) co_return util::fail(chosen.error());
  const std::string model = *chosen;
  // Read for the log line only. Unlike Parakeet, Whisper's load is requested even when this model
  // is already current, because the call also carries the speaker-identification flag: current
  // "small" and wanted "small" still calls `load_model`.
  auto current = co_await engine->get_current_model();
  CZ_INFO("Loading Whisper model '{}' (current: {})", model, shown_model(current));
  if (auto found = co_await engine->discover_models(); !found) {
    CZ_WARN("Model discovery error (continuing): {}", found.error());
  }
  if (auto loaded = co_await engine->load_model(model, prepared.diarization_enabled); !loaded) {
    CZ_ERROR("Whisper model '{}' failed to load: {}", model, loaded.error());
    // The format text comes from the rules at run time, so the compiler cannot check it. It
    // receives the model first and the error second; a text asking for a third argument would make
    // fmt throw.
    co_return util::fail(fmt::format(fmt::runtime(rules.whisper_load_failed), model, loaded.error()));
  }
  if (rules.reset_whisper_after_load) co_await engine->reset_transcription_state();
  prepared.engine = tx::TranscriptionEngine::whisper(std::move(engine));
  co_return util::ok();
}

shell::Task<util::Status> prepare_parakeet(EngineSources& sources, PreparedEngine& prepared,
                                           const ImportEngineRequest& request, const EngineRules& rules) {
  auto engine = sources.parakeet_engine();
  if (!engine) co_return util::fail("Parakeet engine not initialized");
  auto chosen = local_model(sources, rules, request, "parakeet", DEFAULT_PARAKEET_MODEL);
  if (!chosen) co_return util::fail(chosen.error());
  const std::string model = *chosen;
  auto current = co_await engine->get_current_model();
  // An empty optional compares unequal to any string, so an engine without a model loads one. If
  // "parakeet-tdt-0.6b-v3-int8" is current and wanted, both discovery and load are skipped.
  if (current != model) {
    CZ_INFO("Loading Parakeet model '{}' (current: {})", model, shown_model(current));
    if (auto found = co_await engine->discover_models(); !found) {
      CZ_WARN("Model discovery error (continuing): {}", found.error());
    }
    if (auto loaded = co_await engine->load_model(model); !loaded) {
      co_return util::fail(fmt::format(fmt::runtime(rules.parakeet_load_failed), model, loaded.error()));
    }
  }
  prepared.engine = tx::TranscriptionEngine::parakeet(std::move(engine));
  co_return util::ok();
}

// get_remote_provider_config and the provider built from it.
util::Status prepare_remote(const BatchRunProfile& profile, EngineSources& sources, PreparedEngine& prepared,
                            const ImportEngineRequest& request, const EngineRules& rules) {
  const std::string& provider = prepared.provider;
  auto stored_key = sources.transcript_api_key(provider);
  if (!stored_key) return util::fail(stored_key.error());
  // A blank key becomes none here. "openai-compatible" goes on without a key, while the other
  // remote providers are refused further down.
  const auto key = normalize_api_key(std::move(*stored_key));

  database::TranscriptConfig config;
  config.provider = provider;
  config.api_key = key;
  config.sample_rate = tx::REMOTE_SAMPLE_RATE;
  config.emit_interim_results = false;
  if (provider == OPENAI_COMPATIBLE) {
    auto fields = sources.transcript_store_fields();
    if (!fields) return util::fail("Failed to read transcript store");
    if (!fields->base_url) return util::fail(std::string(rules.missing_base_url));
    config.base_url = fields->base_url;
    config.model = request.model.value_or("whisper-1");
    if (rules.compatible_model_from_settings) {
      // The settings are queried even when the job names a model, so a failed query ends the
      // preparation either way.
      auto stored = sources.transcript_config();
      if (!stored) return util::fail(fmt::format("Failed to query transcript config: {}", stored.error()));
      // The stored model counts only if the job named none and it is not empty. Stored "m1" with
      // no model in the job gives "m1"; an empty stored model leaves "whisper-1" in place.
      if (!request.model && *stored && !(*stored)->model.empty()) config.model = (*stored)->model;
    }
  } else {
    if (!key) return util::fail(fmt::format("No API key configured for provider: {}", provider));
    config.base_url = sources.default_base_url(provider);
    config.model = request.model.value_or(provider == "groq" ? "whisper-large-v3-turbo" : "whisper-1");
  }
  // The check captures a pointer to the profile, not a copy, so that each call reads the current
  // flags. The profile must therefore outlive the provider built here. Pause counts as a stop as
  // well as cancel.
  const BatchRunProfile* flags = &profile;
  auto built = tx::OpenAiCompatibleProvider::from_config(config, sources.remote_limits(),
                                                         [flags] { return flags->is_paused() || flags->is_cancelled(); });
  if (!built) return util::fail(fmt::format("Failed to create remote provider: {}", built.error()));
  prepared.engine = tx::TranscriptionEngine::provider(std::move(*built));
  return util::ok();
}

}  // namespace

// Trimming serves only the blank test. A key "  " gives none, but " k " is returned with its
// spaces.
std::optional<std::string> normalize_api_key(std::optional<std::string> key) {
  if (!key || util::utf8_trim(*key).empty()) return std::nullopt;
  return key;
}

bool import_diarization_enabled_from_gate(const util::Result<bool>& gate) {
  return diarization_enabled_from_gate(import_profile(), gate);
}

util::Result<std::string> configured_local_model(EngineSources& sources, std::string_view engine) {
  // Checked before the settings are read, so an unknown engine name fails the same way whatever is
  // stored.
  if (engine != "whisper" && engine != PARAKEET) return util::fail(fmt::format("Unknown provider type: {}", engine));
  const bool whisper = engine == "whisper";
  auto stored = sources.transcript_config();
  if (!stored) {
    CZ_ERROR("Failed to query transcript config: {}", stored.error());
    return util::fail(fmt::format("Failed to query transcript config: {}", stored.error()));
  }
  if (!*stored) {
    CZ_WARN("No transcript config found, using default model");
    return std::string(whisper ? DEFAULT_WHISPER_MODEL : DEFAULT_PARAKEET_MODEL);
  }
  // The first dereference opens the result, the second the optional; both were checked above.
  const auto& [provider, model] = **stored;
  CZ_INFO("Found transcript config: provider={}, model={}", provider, model);
  if (whisper) {
    // Either spelling of the local Whisper provider matches. The stored model belongs to the
    // stored provider, so with "openai" stored its model is not used and the local default is
    // returned instead.
    if (provider == "whisper" || provider == LOCAL_WHISPER) return model;
    CZ_WARN("Configured provider is {}, using default Whisper model", provider);
    return std::string(DEFAULT_WHISPER_MODEL);
  }
  if (provider == PARAKEET) return model;
  CZ_WARN("Configured provider is not Parakeet, using default model");
  return std::string(DEFAULT_PARAKEET_MODEL);
}

std::shared_ptr<EngineSources> shell_engine_sources(shell::Shell& shell) {
  return std::make_shared<ShellEngineSources>(shell);
}

// `profile` and `sources` are references held across suspension points, so the caller must keep
// both alive until the task ends. `request` and `rules` are taken by value and live in the
// coroutine, but the texts in `rules` are views whose storage must last as long.
shell::Task<util::Result<PreparedEngine>> prepare_import_engine(const BatchRunProfile& profile,
                                                                EngineSources& sources, ImportEngineRequest request,
                                                                std::size_t unit_count, EngineRules rules) {
  PreparedEngine prepared;
  prepared.provider = request.provider.value_or(std::string(LOCAL_WHISPER));
  if (!sources.app_state_available()) co_return util::fail("App state not available");
  prepared.diarization_enabled = diarization_enabled_from_gate(profile, sources.speaker_diarization_gate());
  // Nothing to transcribe: success without an engine. The provider name and the gate's answer are
  // already filled in, so the caller can still use them.
  if (unit_count == 0) co_return prepared;

  const std::string provider = prepared.provider;
  // Starts as success so that a provider matching no branch, for example "Parakeet" with a
  // capital, returns without an engine instead of failing.
  util::Status ready = util::ok();
  if (provider == LOCAL_WHISPER) {
    ready = co_await prepare_whisper(sources, prepared, request, rules);
  } else if (provider == PARAKEET) {
    ready = co_await prepare_parakeet(sources, prepared, request, rules);
  } else if (provider == OPENAI_COMPATIBLE || provider == "openai" || provider == "groq") {
    // Not awaited: the key and settings reads run on the calling thread.
    ready = prepare_remote(profile, sources, prepared, request, rules);
  }
  if (!ready) co_return util::fail(ready.error());
  co_return prepared;
}

}  // namespace corvane::import
