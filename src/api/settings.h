// The settings screen's transcription and summary-model settings: the bodies of `api_save_transcript_config`,
// `api_get_transcript_config`, `api_get_transcript_api_key`, `api_save_model_config`, `api_get_model_config`,
// `api_get_api_key` and `api_delete_api_key` (their table entries are in api/settings_commands.h).
//
// Transcription settings live in the `transcript_settings` row and the store file "transcription_config.json"
// (database/transcript_config.h); summary settings in the `settings` row (database/settings_repository.h). Keys
// are sealed at rest by those units; these bodies only ever see and answer clear keys, and never log one.
//
// A save's row statements run in one transaction, so a failing statement leaves the row as it was; the store
// file is written after the commit, and when that fails the row is put back as it was before the save (a second
// transaction) and the save fails with the store's error: an error answer means nothing changed (should the
// putting back fail too, the error says the settings saved before it stay). Errors are the database error's display text
// (invalid data with the prefix "encountered unexpected or invalid data: ") or the store's error text.
//
// Every body blocks (SQLite, file writes): the commands run them on the blocking pool. They keep no state; two
// saves that overlap each commit whole, the later one standing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "database/pool.h"
#include "database/secret_sealing.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::api {

// The arguments of `api_save_transcript_config`, as received (nothing trimmed or checked).
struct TranscriptConfigSave {
  std::string provider;
  std::string model;
  std::optional<std::string> api_key;  // none: keys untouched; "": the provider's key cleared everywhere
  std::optional<std::string> base_url;
  std::optional<std::uint32_t> sample_rate;
  std::optional<bool> emit_interim_results;
};

// {"status":"success","message":"Transcript configuration saved successfully"}. The row's provider and model, the
// provider's key column (known providers only) and the store file's fields.
util::Result<util::OrderedJson> save_transcript_config(const database::Pool& pool, shell::KvStores& stores,
                                                       const TranscriptConfigSave& save,
                                                       database::SecretSealer& sealer = database::default_sealer());

// The `TranscriptConfig` as JSON: the stored settings or, with no row, the default record.
util::Result<util::OrderedJson> get_transcript_config(const database::Pool& pool, shell::KvStores& stores,
                                                      database::SecretSealer& sealer = database::default_sealer());

// The provider's key: its column when that holds one (even ""), else its non-empty `api_keys` entry, else "".
util::Result<std::string> get_transcript_api_key(const database::Pool& pool, shell::KvStores& stores,
                                                 const std::string& provider,
                                                 database::SecretSealer& sealer = database::default_sealer());

// The summary model settings answered to the interface; JSON keys in field order, every key always written.
struct ModelConfig {
  std::string provider;
  std::string model;
  std::string whisper_model;
  std::optional<std::string> api_key;
  std::optional<std::string> ollama_endpoint;
  std::optional<std::string> custom_openai_endpoint;
  std::optional<std::string> custom_openai_model;

  bool operator==(const ModelConfig&) const = default;
};
// {"provider","model","whisperModel","apiKey","ollamaEndpoint","customOpenAIEndpoint","customOpenAIModel"}.
util::OrderedJson to_json(const ModelConfig& config);

// The arguments of `api_save_model_config`.
struct ModelConfigSave {
  std::string provider;
  std::string model;
  std::string whisper_model;
  std::optional<std::string> api_key;
  std::optional<std::string> ollama_endpoint;
};

// Hands the running local language-model helper over to a graceful background stop: takes it out of its slot at
// once and returns; a helper still generating is waited for in the background. Installed by the application
// core, which owns the slot.
using HelperHandover = std::function<void()>;

// {"status":"success","message":"Model configuration saved successfully"}. Refuses a model that is blank after
// trimming unless the provider is "custom-openai" ("Model cannot be empty for provider '{}'. Please select a model
// before saving."). Writes provider, model, Whisper model and Ollama endpoint (none: cleared) and a non-empty key
// (except for "custom-openai", whose key lives in its own record) in one transaction: a refused or failing key
// leaves the row as it was. After a successful save only, `handover` runs (when given).
util::Result<util::OrderedJson> save_model_config(const database::Pool& pool, const ModelConfigSave& save,
                                                  const HelperHandover& handover,
                                                  database::SecretSealer& sealer = database::default_sealer());

// The stored model settings, or none when the settings row does not exist. Fails when the provider's key lookup
// fails (an unknown provider, a damaged custom record for "custom-openai"); a damaged custom record gives null
// custom fields for any other provider.
util::Result<std::optional<ModelConfig>> get_model_config(const database::Pool& pool,
                                                          database::SecretSealer& sealer = database::default_sealer());

// The provider's summary key, "" when there is none.
util::Result<std::string> get_api_key(const database::Pool& pool, const std::string& provider,
                                      database::SecretSealer& sealer = database::default_sealer());

// Removes the provider's summary key ("custom-openai": its whole record); "hosted" and "builtin-ai" change nothing.
util::Status delete_api_key(const database::Pool& pool, const std::string& provider);

}  // namespace corvane::api
