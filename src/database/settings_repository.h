// The two single-row settings tables (`settings` for summaries, `transcript_settings` for transcription, each
// row with id '1'): chosen provider and model, one API-key column per provider, the local model server address
// and the custom OpenAI-compatible provider's configuration (JSON text in `customOpenAIConfig`).
//
// API keys never reach the database as clear text: every write seals the key (and the `apiKey` inside a custom
// configuration) with a `SecretSealer`, every read unseals, so callers only see keys as the user typed them. A
// stored key without the seal marker (written by an older build or brought in by an import) reads unchanged and
// is sealed at its next save; a sealed key that no longer opens (its sealing key is gone) reads as no key, with a
// warning that names the provider only.
//
// An endpoint URL that carries credentials (user information, "https://user:pw@host") is a secret as well: the
// Ollama endpoint and the custom configuration's `endpoint` are sealed when they carry any, and read back
// unsealed; endpoints without credentials, and any stored in clear before, are kept and read as they are.
//
// Provider names map to fixed column names; caller text is only ever bound as a parameter. Operations block
// (callers run them on a worker thread); the sealer defaults to the process-wide one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/models.h"
#include "database/pool.h"
#include "database/secret_sealing.h"
#include "database/sqlite.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::database {

// Settings of the custom OpenAI-compatible provider; JSON keys in field order.
struct CustomOpenAIConfig {
  std::string endpoint;
  std::optional<std::string> apiKey;
  std::string model;
  std::optional<std::int32_t> maxTokens;
  std::optional<float> temperature;
  std::optional<float> topP;

  bool operator==(const CustomOpenAIConfig&) const = default;
};

// Reads the object form (missing or null optional keys are absent, unknown keys ignored, a key given twice, a
// missing `endpoint` or `model` or a value of the wrong type fail) or the array of the six values in order.
util::Result<CustomOpenAIConfig> parse_custom_openai_config(std::string_view text);
// The same rules over a parsed value; `record` names the expected record in a type or length error ("struct
// SaveCustomOpenAIConfigRequest" for a command argument of the same six fields).
util::Result<CustomOpenAIConfig> custom_openai_config_from_json(const util::OrderedJson& json,
                                                                std::string_view record = "CustomOpenAIConfig");
// All six keys, null for absent values.
util::OrderedJson to_json(const CustomOpenAIConfig& config);

class SettingsRepository {
 public:
  static DbResult<std::optional<Setting>> get_model_config(const Pool& pool, SecretSealer& sealer = default_sealer());
  static DbResult<std::optional<TranscriptSetting>> get_transcript_config(const Pool& pool,
                                                                          SecretSealer& sealer = default_sealer());
  // Summary providers: "groq", "openai", "claude", "ollama", "openrouter", "custom-openai", "hosted",
  // "builtin-ai"; any other name fails with the invalid-data text "encountered unexpected or invalid data:
  // Invalid provider: <name>" (so do the key save and removal). A damaged custom configuration fails its reads
  // with "encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: <reader error>".
  static DbResult<std::optional<std::string>> get_api_key(const Pool& pool, std::string_view provider,
                                                          SecretSealer& sealer = default_sealer());
  // Transcription providers: "localWhisper", "deepgram", "elevenLabs", "groq", "openai"; others have no key.
  static DbResult<std::optional<std::string>> get_transcript_api_key(const Pool& pool, std::string_view provider,
                                                                     SecretSealer& sealer = default_sealer());
  static DbResult<std::optional<CustomOpenAIConfig>> get_custom_openai_config(
      const Pool& pool, SecretSealer& sealer = default_sealer());

  // The writes take a pool, or a connection for a caller that runs several of them in one transaction.
  static DbStatus save_model_config(const Pool& pool, const std::string& provider, const std::string& model,
                                    const std::string& whisper_model,
                                    const std::optional<std::string>& ollama_endpoint,
                                    SecretSealer& sealer = default_sealer());
  static DbStatus save_model_config(Connection& db, const std::string& provider, const std::string& model,
                                    const std::string& whisper_model,
                                    const std::optional<std::string>& ollama_endpoint,
                                    SecretSealer& sealer = default_sealer());
  static DbStatus save_api_key(const Pool& pool, std::string_view provider, const std::string& api_key,
                               SecretSealer& sealer = default_sealer());
  static DbStatus save_api_key(Connection& db, std::string_view provider, const std::string& api_key,
                               SecretSealer& sealer = default_sealer());
  static DbStatus delete_api_key(const Pool& pool, std::string_view provider);
  // `config_json` is the configuration's JSON text; its `apiKey` is sealed before it is stored.
  static DbStatus save_custom_openai_config(const Pool& pool, const std::string& config_json,
                                            SecretSealer& sealer = default_sealer());
  static DbStatus save_transcript_config(const Pool& pool, const std::string& provider, const std::string& model);
  static DbStatus save_transcript_config(Connection& db, const std::string& provider, const std::string& model);
  static DbStatus save_transcript_api_key(const Pool& pool, std::string_view provider, const std::string& api_key,
                                          SecretSealer& sealer = default_sealer());
  static DbStatus save_transcript_api_key(Connection& db, std::string_view provider, const std::string& api_key,
                                          SecretSealer& sealer = default_sealer());
  static DbStatus clear_transcript_api_key(const Pool& pool, std::string_view provider);
  static DbStatus clear_transcript_api_key(Connection& db, std::string_view provider);

  // The `transcript_settings` row exactly as stored (keys still sealed), none when there is no row; and the
  // statement that puts such a snapshot back (no snapshot: the row is removed). For a save that must be taken
  // back after its rows committed.
  using TranscriptSettingsRow = std::optional<std::vector<std::optional<std::string>>>;
  static DbResult<TranscriptSettingsRow> transcript_settings_row(Connection& db);
  static DbStatus restore_transcript_settings_row(Connection& db, const TranscriptSettingsRow& row);
};

}  // namespace corvane::database
