// The transcription settings as one record, and the program's one read of them.
//
// `TranscriptConfig` is what the settings screen exchanges and what the speech engines are built from: provider
// id, model, API key, base URL of an OpenAI-compatible service, sample rate and the interim-results switch. The
// settings live in two places: the single `transcript_settings` row (provider, model, a key column for the
// known providers; see settings_repository.h) and the store file "transcription_config.json" (base URL,
// sample rate, interim-results switch and an `api_keys` map from provider to key).
//
// read_transcript_config answers nothing when the row does not exist (callers use the default record then,
// without consulting the store file); otherwise provider, model and key come from the row and the store file is
// laid over it: its base URL, sample rate and switch, and its non-empty `api_keys` entry when the row holds no
// key. A store field of the wrong type counts as absent; a store file that cannot be opened counts as empty.
// Errors are the database error's text. Blocking (SQLite, file writes); run it on a worker thread.
//
// The keys of `api_keys` are secrets: in the file each value is sealed with the settings' `SecretSealer`
// ("czseal:v1:..."), and the store read and writer below seal and unseal, so every caller sees the clear map.
// A value that an older build stored in clear is used as it is and sealed in place at its first read; a sealed
// value that no longer opens (its sealing key is gone) reads as absent. Both log a warning naming only the
// provider. The store keeps its own lock; two writers may interleave, the last write of a field stands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "database/secret_sealing.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::database {

inline constexpr std::string_view TRANSCRIPTION_CONFIG_STORE = "transcription_config.json";
inline constexpr std::string_view DEFAULT_TRANSCRIPT_PROVIDER = "parakeet";
inline constexpr std::string_view DEFAULT_TRANSCRIPT_MODEL = "parakeet-tdt-0.6b-v3-int8";

struct TranscriptConfig {
  std::string provider;
  std::string model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::uint32_t> sample_rate;
  std::optional<bool> emit_interim_results;

  // Provider "parakeet", model "parakeet-tdt-0.6b-v3-int8", nothing else.
  static TranscriptConfig default_config();
  // The interface's JSON object: "provider" and "model" required strings; "apiKey", "baseUrl" (strings),
  // "sampleRate" (unsigned 32-bit) and "emitInterimResults" (boolean) may be missing or null. An array of exactly
  // these six values in this order is read alike. The error is the typed-field message ("missing field `model`").
  static util::Result<TranscriptConfig> from_command(const util::OrderedJson& value);

  bool operator==(const TranscriptConfig&) const = default;
};

// Keys in field order; "apiKey" always (null when absent), the other optional keys only when present.
util::OrderedJson to_json(const TranscriptConfig& config);

// The store file's fields, each absent when missing or of the wrong type; `api_keys` only when it is an object
// whose values are all strings.
struct TranscriptStoreFields {
  std::optional<std::string> base_url;
  std::optional<std::uint32_t> sample_rate;
  std::optional<bool> emit_interim_results;
  std::optional<std::map<std::string, std::string, std::less<>>> api_keys;

  // The provider's entry when it is a non-empty text.
  std::optional<std::string> api_key(std::string_view provider) const;
};

// Fails only when the store file cannot be opened (the store's error text). The keys come back unsealed.
util::Result<TranscriptStoreFields> read_transcript_store_fields(shell::KvStores& stores,
                                                                 SecretSealer& sealer = default_sealer());

// Lays the store over a record read from the row: base URL, sample rate and switch become the store's (absent
// when the store lacks them); a record without a key takes the provider's non-empty `api_keys` entry.
void merge_store_fields_into_config(TranscriptConfig& config, const TranscriptStoreFields& fields);

// Writes a save's fields: `base_url` set, or removed when none is given; `sample_rate` and
// `emit_interim_results` set only when given; with a key, the provider's `api_keys` entry set (a non-empty key,
// sealed) or removed (an empty key), a map that is not an object of texts starting again from an empty one.
// Fails, writing nothing, when the store cannot be opened ("Failed to open transcript store: {}" at Warn) or a key
// cannot be sealed; fails with the save's error when the file cannot be written.
util::Status write_transcript_store_fields(shell::KvStores& stores, std::string_view provider,
                                           const std::optional<std::string>& api_key,
                                           const std::optional<std::string>& base_url,
                                           std::optional<std::uint32_t> sample_rate,
                                           std::optional<bool> emit_interim_results,
                                           SecretSealer& sealer = default_sealer());

util::Result<std::optional<TranscriptConfig>> read_transcript_config(const Pool& pool, shell::KvStores& stores,
                                                                     SecretSealer& sealer = default_sealer());

// The interface's read: read_transcript_config, or the default record when there is no row; logs each step
// under the meetings API's target.
util::Result<TranscriptConfig> api_get_transcript_config(const Pool& pool, shell::KvStores& stores,
                                                         SecretSealer& sealer = default_sealer());

}  // namespace corvane::database
