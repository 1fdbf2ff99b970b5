/*
 * Decides which transcription engine the saved settings call for and makes it ready to use.
 * Validation comes first: it starts the local engine, loads a model if none is loaded, or checks
 * that a remote provider has its key or URL. Selection then reads the settings again and returns
 * the engine; for Parakeet it relies on validation having loaded a model, while for Whisper it can
 * start and load by itself. Local engines are shared through process-wide slots, and installed
 * hooks can replace both the settings read and the diarization snapshot.
 */
#include "transcription/live/engine_selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "audio/session/recording_state.h"
#include "transcription/providers/registry.h"
#include "database/app_state.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::transcription {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::transcription::engine";

using database::TranscriptConfig;
using ConfigRead = util::Result<std::optional<TranscriptConfig>>;

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe, so hooks can be installed or read at any point in start-up.
std::mutex& selection_hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Hands out a reference to the shared hooks, so the caller must hold selection_hooks_mutex for as
// long as it uses it.
SelectionHooks& installed_selection_hooks() {
  static SelectionHooks hooks;
  return hooks;
}
// Returns a copy made under the lock. Callers run the hook after the lock is released, so a slow
// hook blocks nobody, a hook may itself install others, and no lock is held across a co_await.
SelectionHooks hooks() {
  std::lock_guard lock(selection_hooks_mutex());
  return installed_selection_hooks();
}

// The database read is blocking work, so it runs through spawn_blocking instead of on the awaiting
// task. The closure carries the stores as a raw pointer, which means the shell must outlive the
// read.
shell::Task<ConfigRead> read_from_state(shell::Shell& shell) {
  auto state = shell.state().try_get<database::AppState>();
  if (!state) co_return util::fail("Database not initialized");
  auto* stores = &shell.stores();
  auto read = [state, stores]() { return database::read_transcript_config(state->database_manager.pool(), *stores); };
  co_return co_await shell.runtime().spawn_blocking(read);
}

// Names are compared exactly, including case: "groq" matches and "Groq" does not, and would end as
// an unsupported provider.
bool is_keyed_remote(std::string_view provider) {
  return provider == "groq" || provider == "openai" || provider == "together" || provider == "fireworks";
}
bool is_remote(std::string_view provider) { return is_keyed_remote(provider) || provider == "openai-compatible"; }

// A value made only of whitespace counts as unset, so "  " fails the same check as a missing key.
bool unset_or_blank(const std::optional<std::string>& value) { return !value || util::utf8_trim(*value).empty(); }

// The entry-point read: failures and missing settings become the default settings.
shell::Task<TranscriptConfig> settings_or_default(shell::Shell& shell, bool at_selection) {
  // The result has two layers: an outer failure means the read went wrong, an inner empty value
  // means nothing has been saved. Both give the defaults and differ only in log level;
  // at_selection changes only the log wording.
  auto read = co_await api_get_transcript_config(shell);
  if (!read) {
    CZ_WARN("Failed to get transcript config: {}, defaulting to parakeet", read.error());
    co_return TranscriptConfig::default_config();
  }
  if (!*read) {
    CZ_INFO("No transcript config found, defaulting to parakeet");
    co_return TranscriptConfig::default_config();
  }
  if (at_selection) {
    CZ_INFO("Transcript config - provider: {}, model: {}", (*read)->provider, (*read)->model);
  } else {
    CZ_INFO("Found transcript config - provider: {}, model: {}", (*read)->provider, (*read)->model);
  }
  co_return std::move(**read);
}

// An installed hook takes precedence over the current recording's snapshot. When the chosen source
// has no value, diarization counts as off.
bool diarization_gate() {
  auto snapshot = hooks().diarization_snapshot;
  auto enabled = snapshot ? snapshot() : audio::session::current_recording_diarization_snapshot();
  return enabled.value_or(false);
}

// For log lines only: entries named small and base give ["small", "base"], and no entries give [].
std::string debug_names(const std::vector<WhisperModelEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + entries[i].name + "\"";
  }
  return out + "]";
}

// Keeps the discovery order, which matters because callers take front() as their fallback model.
std::vector<WhisperModelEntry> available_only(const std::vector<WhisperModelEntry>& entries) {
  std::vector<WhisperModelEntry> kept;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(kept),
               [](const WhisperModelEntry& e) { return e.status == WhisperModelEntry::Status::Available; });
  return kept;
}

bool names_available(const std::vector<WhisperModelEntry>& entries, const std::string& name) {
  return std::any_of(entries.begin(), entries.end(), [&](const WhisperModelEntry& e) {
    return e.name == name && e.status == WhisperModelEntry::Status::Available;
  });
}

// The model a Whisper configuration asks for: none for another provider, an empty model or "auto".
std::optional<std::string> configured_whisper_model(const ConfigRead& read) {
  // A failed read is treated like missing settings here, so the result says only that no
  // particular model is wanted. Callers that need to report the failure must look at the read
  // itself.
  if (!read || !*read) return std::nullopt;
  const auto& config = **read;
  if (config.provider != "localWhisper" || config.model.empty() || config.model == "auto") return std::nullopt;
  return config.model;
}

// get_or_init_whisper with a model already loaded: keep it, or reload the configured one when it is available.
shell::Task<util::Result<std::shared_ptr<WhisperEngineInterface>>> reuse_loaded(
    shell::Shell& shell, std::shared_ptr<WhisperEngineInterface> engine, std::string loaded, bool gate) {
  auto read = co_await api_get_transcript_config(shell);
  auto configured = configured_whisper_model(read);
  // The target starts as the loaded model and changes in just one branch, so a failed discovery or
  // an undownloaded model never costs the user a working one. With small loaded and medium
  // configured, the target becomes medium only if discovery lists it as Available.
  std::string target = loaded;
  if (!configured) {
    CZ_INFO("No specific model configured, reusing loaded '{}'", loaded);
  } else if (*configured == loaded) {
    CZ_INFO("Whisper model '{}' matches config, reusing", loaded);
  } else {
    auto discovered = co_await engine->discover_models();
    if (discovered && names_available(*discovered, *configured)) {
      CZ_INFO("Configured model '{}' available and differs from loaded '{}', reloading", *configured, loaded);
      target = *configured;
    } else {
      if (!discovered) {
        CZ_WARN("Model discovery failed while checking for '{}': {}; falling back to loaded '{}'", *configured,
                discovered.error(), loaded);
      }
      CZ_INFO("Configured model '{}' not available (missing or discovery failed), keeping loaded '{}' as fallback",
              *configured, loaded);
    }
  }
  // The load is requested even when the target is the model already loaded, because load_model is
  // the call that carries this recording's gate to the engine.
  auto loading = engine->load_model(target, gate);
  auto status = co_await std::move(loading);
  if (!status) co_return util::fail(fmt::format("Failed to load Whisper model '{}': {}", target, status.error()));
  co_return engine;
}

// The failure text for a model whose entry is not available.
std::string unavailable_text(const WhisperModelEntry& entry) {
  using Status = WhisperModelEntry::Status;
  // Each status gets its own advice, since the user's next step differs: download, wait, retry, or
  // delete and download again. Callers rule out Available first; for it the text is empty.
  switch (entry.status) {
    case Status::Missing:
      return fmt::format("Model '{}' is not downloaded. Please download it first from the settings.", entry.name);
    case Status::Downloading:
      return fmt::format("Model '{}' is currently downloading ({}%). Please wait for it to complete.", entry.name,
                         entry.progress);
    case Status::Error:
      return fmt::format("Model '{}' has an error: {}. Please check the model or try downloading it again.",
                         entry.name, entry.error);
    case Status::Corrupted:
      return fmt::format("Model '{}' is corrupted. Please delete it and download again from the settings.",
                         entry.name);
    case Status::Available: break;
  }
  return {};
}

}  // namespace

// Replaces all hooks together. A callback left empty in the new set brings back the built-in
// behaviour for that read, so passing default-constructed hooks undoes an earlier installation.
void set_selection_hooks(SelectionHooks hooks) {
  std::lock_guard lock(selection_hooks_mutex());
  installed_selection_hooks() = std::move(hooks);
}

shell::Task<ConfigRead> api_get_transcript_config(shell::Shell& shell) {
  // The callback is copied into a local, which lives in this coroutine's frame until the awaited
  // read ends. Installing other hooks meanwhile therefore cannot destroy the callable while its
  // task is still running.
  auto read = hooks().read_config;
  if (read) co_return co_await read(shell);
  co_return co_await read_from_state(shell);
}

// Reports whether recording can start with the saved settings, with an error text worded for the
// user. For a local provider this is more than a check, as it may initialise the engine and load a
// model.
shell::Task<util::Status> validate_transcription_model_ready(shell::Shell& shell, bool diarization_enabled) {
  auto config = co_await settings_or_default(shell, false);
  const std::string& provider = config.provider;
  if (provider == "localWhisper") {
    CZ_INFO("Validating Whisper model...");
    // Initialisation has to come before the model check, which only looks in the engine slot and
    // fails if that is empty.
    if (auto init = whisper_init(); !init) {
      CZ_WARN("Failed to initialize Whisper engine: {}", init.error());
      co_return util::fail("Failed to initialize speech recognition: " + init.error());
    }
    auto ready = co_await whisper_validate_model_ready_with_config(shell, diarization_enabled);
    if (!ready) {
      CZ_WARN("Whisper model validation failed: {}", ready.error());
      co_return util::fail(ready.error());
    }
    CZ_INFO("Whisper model validation successful: {} is ready", *ready);
    co_return util::ok();
  }
  if (provider == "parakeet") {
    CZ_INFO("Validating Parakeet model...");
    if (auto init = parakeet_init(); !init) {
      CZ_WARN("Failed to initialize Parakeet engine: {}", init.error());
      co_return util::fail("Failed to initialize Parakeet speech recognition: " + init.error());
    }
    auto ready = co_await parakeet_validate_model_ready_with_config(shell);
    if (!ready) {
      CZ_WARN("Parakeet model validation failed: {}", ready.error());
      co_return util::fail(ready.error());
    }
    CZ_INFO("Parakeet model validation successful: {} is ready", *ready);
    co_return util::ok();
  }
  // Only the settings are checked here; the provider is not contacted, so a wrong key passes this
  // step. An openai-compatible provider needs a base URL but no key, while the four keyed
  // providers need a key and no URL.
  if (is_remote(provider)) {
    CZ_INFO("Remote batch provider '{}' selected \u2014 no local model to validate", provider);
    if (provider == "openai-compatible") {
      if (unset_or_blank(config.base_url)) {
        co_return util::fail(
            "Base URL is required for OpenAI-Compatible provider. Please set it in the settings.");
      }
    } else if (unset_or_blank(config.api_key)) {
      co_return util::fail(
          fmt::format("API key is required for provider '{}'. Please set it in the settings.", provider));
    }
    co_return util::ok();
  }
  // Reached only when the saved settings hold an unknown name. Such a name is an error and is not
  // replaced by the default provider, unlike missing settings.
  CZ_WARN("Unsupported transcription provider: {}", provider);
  co_return util::fail(
      fmt::format("Provider '{}' is not supported. Please select a valid provider in the settings.", provider));
}

// Returns the name of the model that is ready, loading one if needed. The gate is used only when
// this call does the loading.
shell::Task<util::Result<std::string>> whisper_validate_model_ready_with_config(shell::Shell& shell,
                                                                                std::optional<bool> gate) {
  auto engine = whisper_engine_slot().get();
  if (!engine) co_return util::fail("Whisper engine not initialized");
  // A loaded model is accepted without comparing it to the settings; get_or_init_whisper makes
  // that comparison later. Both answers are needed: if the engine reports a load but gives no
  // name, the normal choice below runs.
  if (co_await engine->is_model_loaded()) {
    if (auto name = co_await engine->get_current_model()) {
      CZ_INFO("Model already loaded: {}", *name);
      co_return *name;
    }
  }
  // Stays empty when the read fails, nothing is saved, another provider is set, or the model is
  // empty or "auto". None of these is an error here; they all lead to automatic choice.
  std::optional<std::string> wanted;
  auto read = co_await api_get_transcript_config(shell);
  if (!read) {
    CZ_WARN("Failed to get transcript config from API: {}, will auto-select model", read.error());
  } else if (!*read) {
    CZ_INFO("No transcript config found in API, will auto-select model");
  } else {
    const auto& config = **read;
    CZ_INFO("Got transcript config from API - provider: {}, model: {}", config.provider, config.model);
    if (auto model = configured_whisper_model(read)) {
      CZ_INFO("Using user's configured model: {}", *model);
      wanted = model;
    } else {
      CZ_INFO("API config uses non-local provider ({}) or auto/empty model, will auto-select", config.provider);
    }
  }
  auto discovered = co_await engine->discover_models();
  if (!discovered) co_return util::fail("Failed to discover models: " + discovered.error());
  auto kept = available_only(*discovered);
  // This check must precede the choice below, where kept.front() is used and requires at least one
  // entry.
  if (kept.empty()) {
    co_return util::fail("No Whisper models are available. Please download a model to enable transcription.");
  }
  // The configured model wins if it is available, otherwise the first available one is taken. With
  // small and large available, a wish for large loads large, while a wish for medium loads small
  // with a warning.
  std::string chosen;
  if (!wanted) {
    CZ_INFO("No configured model, loading first available: {}", kept.front().name);
    chosen = kept.front().name;
  } else if (names_available(kept, *wanted)) {
    CZ_INFO("Loading user's configured model: {}", *wanted);
    chosen = *wanted;
  } else {
    CZ_WARN("Configured model '{}' not found, falling back to first available: {}", *wanted, kept.front().name);
    chosen = kept.front().name;
  }
  auto loading = engine->load_model(chosen, gate);
  auto status = co_await std::move(loading);
  if (!status) co_return util::fail(fmt::format("Failed to load model {}: {}", chosen, status.error()));
  co_return chosen;
}

// Follows the same steps as the Whisper check, with two differences: there is no gate to pass on,
// and automatic choice prefers an int8 model over the first one listed.
shell::Task<util::Result<std::string>> parakeet_validate_model_ready_with_config(shell::Shell& shell) {
  auto engine = parakeet_engine_slot().get();
  if (!engine) co_return util::fail("Parakeet engine not initialized");
  if (co_await engine->is_model_loaded()) {
    if (auto name = co_await engine->get_current_model()) {
      CZ_INFO("Parakeet model already loaded: {}", *name);
      co_return *name;
    }
  }
  std::optional<std::string> wanted;
  auto read = co_await api_get_transcript_config(shell);
  if (!read) {
    CZ_WARN("Failed to get transcript config from API: {}, will auto-select Parakeet model", read.error());
  } else if (!*read) {
    CZ_INFO("No transcript config found in API, will auto-select Parakeet model");
  } else {
    const auto& config = **read;
    CZ_INFO("Got transcript config from API - provider: {}, model: {}", config.provider, config.model);
    // Another provider's model name would mean nothing to this engine, so it is ignored and the
    // choice becomes automatic.
    if (config.provider == "parakeet" && !config.model.empty()) {
      CZ_INFO("Using user's configured Parakeet model: {}", config.model);
      wanted = config.model;
    } else {
      CZ_INFO("API config uses non-Parakeet provider ({}) or empty model, will auto-select", config.provider);
    }
  }
  auto discovered = co_await engine->discover_models();
  if (!discovered) co_return util::fail("Failed to discover Parakeet models: " + discovered.error());
  std::vector<ParakeetModelInfo> kept;
  std::copy_if(discovered->begin(), discovered->end(), std::back_inserter(kept),
               [](const ParakeetModelInfo& m) { return m.available; });
  if (kept.empty()) {
    co_return util::fail("No Parakeet models are available. Please download a model to enable fast transcription.");
  }
  // Picks the first int8 model, or the first of any kind if there is none. For A (not int8) and B
  // (int8) it returns B; for A alone it returns A. It needs a non-empty list, which the check
  // above ensures.
  auto first_int8 = [&kept] {
    auto it = std::find_if(kept.begin(), kept.end(), [](const ParakeetModelInfo& m) {
      return m.quantization == ParakeetModelInfo::Quantization::Int8;
    });
    return it != kept.end() ? it->name : kept.front().name;
  };
  std::string chosen;
  // The test for a wanted name comes first, so *wanted is never read while empty.
  const bool wanted_kept = wanted && std::any_of(kept.begin(), kept.end(), [&](const ParakeetModelInfo& m) {
                             return m.name == *wanted;
                           });
  if (!wanted) {
    CZ_INFO("No configured model, loading first available int8 Parakeet model");
    chosen = first_int8();
  } else if (wanted_kept) {
    CZ_INFO("Loading user's configured Parakeet model: {}", *wanted);
    chosen = *wanted;
  } else {
    CZ_WARN("Configured Parakeet model '{}' not found, falling back to first available int8 model", *wanted);
    chosen = first_int8();
  }
  auto loading = engine->load_model(chosen);
  auto status = co_await std::move(loading);
  if (!status) co_return util::fail(fmt::format("Failed to load Parakeet model {}: {}", chosen, status.error()));
  co_return chosen;
}

// Builds the engine value a recording will use. The settings are read afresh, so a change saved
// since validation takes effect here.
shell::Task<util::Result<TranscriptionEngine>> get_or_init_transcription_engine(shell::Shell& shell) {
  auto config = co_await settings_or_default(shell, true);
  const std::string& provider = config.provider;
  if (provider == "parakeet") {
    CZ_INFO("Initializing Parakeet transcription engine");
    auto engine = parakeet_engine_slot().get();
    // Selection neither initialises Parakeet nor loads a model for it.
    // validate_transcription_model_ready must have done both, or this branch fails.
    if (!engine) {
      co_return util::fail("Parakeet engine not initialized. This should not happen after validation.");
    }
    if (!co_await engine->is_model_loaded()) {
      co_return util::fail(
          "Parakeet engine initialized but no model loaded. This should not happen after validation.");
    }
    // The name is wanted only for the log, so a missing one is not an error.
    auto name = co_await engine->get_current_model();
    CZ_INFO("Parakeet model '{}' already loaded", name.value_or("unknown"));
    co_return TranscriptionEngine::parakeet(std::move(engine));
  }
  if (provider == "localWhisper") {
    CZ_INFO("Initializing Whisper transcription engine");
    auto engine = co_await get_or_init_whisper(shell);
    if (!engine) co_return util::fail(engine.error());
    co_return TranscriptionEngine::whisper(std::move(*engine));
  }
  if (is_remote(provider)) {
    CZ_INFO("Initializing remote batch transcription engine: {}", provider);
    co_return ProviderRegistry::create_engine(config);
  }
  co_return util::fail(fmt::format(
      "Unknown transcription provider '{}'. Supported: localWhisper, parakeet, groq, openai, together, fireworks, "
      "openai-compatible",
      provider));
}

shell::Task<util::Result<std::shared_ptr<WhisperEngineInterface>>> get_or_init_whisper(shell::Shell& shell) {
  auto engine = whisper_engine_slot().get();
  // Read once, so whichever load path is taken below works with the same diarization setting.
  const bool gate = diarization_gate();
  // The null test guards the await, as the slot may still be empty. If a model is loaded but has
  // no name, control continues to the full initialisation.
  if (engine && co_await engine->is_model_loaded()) {
    if (auto loaded = co_await engine->get_current_model()) {
      auto reuse = reuse_loaded(shell, engine, *loaded, gate);
      co_return co_await std::move(reuse);
    }
  }
  if (engine) CZ_INFO("Whisper engine exists but no model loaded, will load model from config");
  CZ_INFO("Initializing Whisper engine");
  if (auto init = whisper_init(); !init) co_return util::fail("Failed to initialize Whisper engine: " + init.error());
  // The slot is read again because it may have been empty before whisper_init. Every step after
  // this uses the fresh pointer.
  engine = whisper_engine_slot().get();
  if (!engine) co_return util::fail("Failed to get initialized engine");

  // The fallback name applies when the read fails or nothing is saved; saved Whisper settings
  // replace it.
  std::string requested = "small";
  auto read = co_await api_get_transcript_config(shell);
  if (!read) {
    CZ_WARN("Failed to get transcript config from API: {}, falling back to 'small'", read.error());
  } else if (!*read) {
    CZ_INFO("No transcript config found in API, falling back to 'small'");
  } else {
    const auto& config = **read;
    CZ_INFO("Got transcript config from API - provider: {}, model: {}", config.provider, config.model);
    // Another provider is refused here because its model name is no use to Whisper. This applies
    // only when there is no loaded model to reuse: reuse_loaded keeps the loaded one whatever the
    // provider.
    if (config.provider != "localWhisper") {
      co_return util::fail(fmt::format(
          "Cannot initialize Whisper engine: Config uses '{}' provider. This is a bug in the transcription task "
          "initialization.",
          config.provider));
    }
    CZ_INFO("Using model from API config: {}", config.model);
    requested = config.model;
  }

  CZ_INFO("Selected model to load: {}", requested);
  auto discovered = co_await engine->discover_models();
  if (!discovered) co_return util::fail("Failed to discover models: " + discovered.error());
  CZ_INFO("Discovered {} models", discovered->size());
  // Paths go through redaction before they reach the log, so any new log line that prints
  // entry.path should do the same.
  for (const auto& entry : *discovered) {
    CZ_INFO("Model: {} - Status: {} - Path: {}", entry.name, status_name(entry.status),
            util::redact_paths_in_text(entry.path));
  }

  auto named = std::find_if(discovered->begin(), discovered->end(),
                            [&](const WhisperModelEntry& e) { return e.name == requested; });
  // A model that is listed but not usable is an error, not a reason to switch. If small is Missing
  // and base is Available, a request for small fails with the download advice; the fallback below
  // is only for names discovery does not list at all.
  if (named != discovered->end()) {
    if (named->status != WhisperModelEntry::Status::Available) co_return util::fail(unavailable_text(*named));
    CZ_INFO("Loading model: {}", requested);
    auto loading = engine->load_model(requested, gate);
    auto status = co_await std::move(loading);
    if (!status) co_return util::fail(fmt::format("Failed to load model '{}': {}", requested, status.error()));
    CZ_INFO("Model '{}' loaded successfully", requested);
    co_return engine;
  }

  CZ_INFO("Model '{}' not found in discovered models. Available models: {}", requested, debug_names(*discovered));
  auto kept = available_only(*discovered);
  if (kept.empty()) {
    co_return util::fail(fmt::format(
        "Model '{}' is not supported and no other models are available. Please download a model from the settings.",
        requested));
  }
  // The name is copied into its own string, which the event payload, the load call and the log
  // lines all use.
  const std::string actual = kept.front().name;
  CZ_WARN("Model '{}' not found, falling back to available model: '{}'", requested, actual);
  // Tells the user interface about the switch, since the user did not choose this model. A request
  // for medium with small available gives "Model 'medium' not found. Using 'small' instead."
  util::OrderedJson payload = util::OrderedJson::object();
  payload["actualModel"] = actual;
  payload["message"] = fmt::format("Model '{}' not found. Using '{}' instead.", requested, actual);
  payload["requestedModel"] = requested;
  (void)shell.emit("model-fallback", payload);
  // The event has already gone out by now, so it announces the model picked, not a finished load;
  // a failure here still ends in an error.
  auto loading = engine->load_model(actual, gate);
  auto status = co_await std::move(loading);
  if (!status) co_return util::fail(fmt::format("Failed to load fallback model '{}': {}", actual, status.error()));
  CZ_INFO("Fallback model '{}' loaded successfully", actual);
  co_return engine;
}

}  // namespace corvane::transcription
