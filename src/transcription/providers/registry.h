// The provider registry: turns a transcription configuration into a ready `TranscriptionEngine`, and tests a
// configuration for the settings screen. It keeps no state: it reads the process-wide Whisper and Parakeet
// slots and builds remote providers on demand. Provider ids compare exactly (case-sensitive).
//
//   "localWhisper", "parakeet"                         the shared local engine; tested locally; not listed
//   "groq", "openai", "together", "fireworks",
//   "openai-compatible"                                 a new OpenAiCompatibleProvider; tested by listing models
//   "deepgram", "assemblyai", "elevenlabs"             refused as streaming (the listing resolves them like any id)
//   anything else                                       refused as unknown (listed through a given base URL)
//
// The two interface commands: "test_transcription_provider" ({"config": TranscriptConfig}) answers a
// `ConnectionTestResult` and never fails once its argument decodes; "list_transcription_models" ("provider",
// "apiKey", "baseUrl") answers the service's model ids or the error text. The local test never waits on an
// engine that is loading or unloading a model: it reports "not loaded" at once. The remote test and the listing
// wait on the network, bounded by the listing's 15-second limit. Any task may call these.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transcription/providers/engine.h"
#include "transcription/providers/openai_compatible.h"
#include "database/transcript_config.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::transcription {

struct ConnectionTestResult {
  bool success = false;
  std::uint64_t latency_ms = 0;  // whole milliseconds from the start of the test to its outcome
  std::optional<std::string> error;
  std::optional<std::string> provider_info;  // "{label} - model: {model}" on success

  bool operator==(const ConnectionTestResult&) const = default;
};

// "success", "latencyMs", then "error" and "providerInfo" only when present.
util::OrderedJson to_json(const ConnectionTestResult& result);

class ProviderRegistry {
 public:
  // Errors: from_config's, "Whisper engine not initialized. Please load a model first.", "Parakeet engine not
  // initialized. Please load a model first.", "Streaming provider '{}' is not yet implemented. Coming in a future
  // update.", "Unknown transcription provider: '{}'". Loads nothing.
  static util::Result<TranscriptionEngine> create_engine(const database::TranscriptConfig& config,
                                                         RemoteLimits limits = {});
  // Whether the engine of a local configuration has a model loaded now (never waits).
  static ConnectionTestResult test_local_provider(const database::TranscriptConfig& config);
  // Lists the service's models and looks for the configured one; the key is sent as configured, even blank.
  static shell::Task<ConnectionTestResult> test_remote_provider(database::TranscriptConfig config,
                                                                std::chrono::milliseconds list_timeout);
};

// The two commands' bodies.
shell::Task<ConnectionTestResult> test_transcription_provider(database::TranscriptConfig config,
                                                              std::chrono::milliseconds list_timeout =
                                                                  LIST_MODELS_TIMEOUT);
shell::Task<util::Result<std::vector<std::string>>> list_transcription_models(
    std::string provider, std::optional<std::string> api_key, std::optional<std::string> base_url,
    std::chrono::milliseconds list_timeout = LIST_MODELS_TIMEOUT);

// "test_transcription_provider" and "list_transcription_models" (task mode, area 8).
std::vector<shell::CommandEntry> provider_registry_commands();

}  // namespace corvane::transcription
