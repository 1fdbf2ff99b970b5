// The preparation of a batch run's speech engine: the import's, and the retranscription's through its
// `EngineRules` (its model defaults from the stored settings, its error texts, its order of Whisper's reset).
//
// The provider is the job's, or "localWhisper" when none was given, compared exactly: "localWhisper" is the local
// Whisper engine (model default "small", prompt state reset, the model loaded with the speaker-identification
// gate), "parakeet" the local Parakeet engine (default "parakeet-tdt-0.6b-v3-int8", loaded only when another
// model is current), "openai-compatible", "openai" and "groq" the remote provider; any other text selects no
// engine (the unit loop then ends at the first unit long enough with "No transcription provider initialized").
// The application state must be registered ("App state not available") and the speaker-identification gate is
// evaluated in every case; engines and provider settings are touched only when there is at least one unit.
//
// Errors: "Whisper engine not initialized", "Parakeet engine not initialized", "Failed to load model '{}': {}",
// "No API key configured for provider: {}", "Failed to read transcript store", "OpenAI-compatible base URL not
// configured", "Failed to query transcript config: {}", "Failed to create remote provider: {}", and the key
// query's own error. A model-discovery failure is only logged. Asynchronous; settings reads block briefly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/transcript_config.h"
#include "import/batch_profile.h"
#include "shell/shell.h"
#include "transcription/providers/engine.h"
#include "transcription/providers/engine_slots.h"
#include "transcription/providers/openai_compatible.h"
#include "util/result.h"

namespace corvane::import {

// The provider of a run that names none: the local Whisper engine.
inline constexpr std::string_view LOCAL_WHISPER = "localWhisper";

// None for an absent key and for one that is empty or only white space; any other key exactly as stored.
std::optional<std::string> normalize_api_key(std::optional<std::string> key);

// The gate's answer, or false after the warning "Import: could not evaluate speaker diarization gate ({});
// skipping speaker identification".
bool import_diarization_enabled_from_gate(const util::Result<bool>& gate);

struct StoredTranscriptChoice {
  std::string provider;
  std::string model;
};

// What engine preparation reads of the rest of the program; the real one reads the shell's state and stores.
class EngineSources {
 public:
  virtual ~EngineSources() = default;
  virtual bool app_state_available() = 0;
  virtual util::Result<bool> speaker_diarization_gate() = 0;
  virtual std::shared_ptr<transcription::WhisperEngineInterface> whisper_engine() = 0;
  virtual std::shared_ptr<transcription::ParakeetEngineInterface> parakeet_engine() = 0;
  // The provider's stored key (load_transcript_api_key).
  virtual util::Result<std::optional<std::string>> transcript_api_key(std::string_view provider) = 0;
  virtual util::Result<database::TranscriptStoreFields> transcript_store_fields() = 0;
  // The stored transcription settings' provider and model; none without a settings row. The error is the
  // database's text.
  virtual util::Result<std::optional<StoredTranscriptChoice>> transcript_config() = 0;
  // The base URL of "openai" and "groq" (a setting); none takes the provider preset's default.
  virtual std::optional<std::string> default_base_url(std::string_view /*provider*/) { return std::nullopt; }
  // The limits of the remote provider's requests.
  virtual transcription::RemoteLimits remote_limits() { return {}; }
};

// Over the shell's application state, its stores, the speaker-identification switch and the engine slots.
std::shared_ptr<EngineSources> shell_engine_sources(shell::Shell& shell);

struct ImportEngineRequest {
  std::optional<std::string> provider;
  std::optional<std::string> model;
};

struct PreparedEngine {
  std::string provider;  // as classified ("localWhisper" when none was given)
  // None: the provider selected no engine, or there was nothing to transcribe.
  std::optional<transcription::TranscriptionEngine> engine;
  // Speaker identification for this import (the evaluated gate).
  bool diarization_enabled = false;
};

// The retranscription's own rules of engine preparation; the defaults are the import's.
struct EngineRules {
  // The model of a local engine ("whisper" or "parakeet") when the job names none; none: "small" and
  // "parakeet-tdt-0.6b-v3-int8".
  std::function<util::Result<std::string>(EngineSources& sources, std::string_view engine)> local_model;
  std::string_view whisper_load_failed = "Failed to load model '{}': {}";
  std::string_view parakeet_load_failed = "Failed to load model '{}': {}";
  std::string_view missing_base_url = "OpenAI-compatible base URL not configured";
  // "openai-compatible" without a model: the stored settings' model before "whisper-1".
  bool compatible_model_from_settings = true;
  // Whisper's prompt state reset after the model load instead of before it.
  bool reset_whisper_after_load = false;
};

// `profile` gives the remote provider's requests their cancel check (the run's pause and cancel flags) and the
// word of the gate's warning.
shell::Task<util::Result<PreparedEngine>> prepare_import_engine(const BatchRunProfile& profile,
                                                                EngineSources& sources, ImportEngineRequest request,
                                                                std::size_t unit_count, EngineRules rules = {});

// `get_configured_local_model`: the stored settings' model when their provider is the engine's ("whisper" or
// "localWhisper" for "whisper", "parakeet" for "parakeet"), else that engine's default; the default also without a
// settings row. Errors: "Failed to query transcript config: {}", "Unknown provider type: {}".
util::Result<std::string> configured_local_model(EngineSources& sources, std::string_view engine);

}  // namespace corvane::import
