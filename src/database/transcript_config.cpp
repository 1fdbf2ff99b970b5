/*
 * Turns transcription settings between JSON and a typed record, and reads and writes the store
 * file that completes the database row. A read goes from read_config to the row, then to the row's
 * key, then to the store fields, which are merged last because the merge looks up a key by the
 * provider already set. Store reads and writes share one key map format, whose values are sealed
 * on disk and clear in memory. Reading can itself write: a key found in clear is sealed and saved
 * on the way. Failures travel back as Result values.
 */
#include "database/transcript_config.h"

#include <fmt/format.h>

#include <array>

#include "database/settings_repository.h"
#include "util/json_fields.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::database {

namespace {
constexpr std::string_view kLogTarget = "corvane::api::api";
}  // namespace

// The optional members stay unset, so to_json of this record gives the provider, the model and a
// null "apiKey", with no other keys.
TranscriptConfig TranscriptConfig::default_config() {
  return TranscriptConfig{.provider = std::string(DEFAULT_TRANSCRIPT_PROVIDER),
                          .model = std::string(DEFAULT_TRANSCRIPT_MODEL)};
}

// Fields are checked one after another and the first failure is returned, so an object with a bad
// provider and no model reports the provider. The record is filled once all six have passed.
util::Result<TranscriptConfig> TranscriptConfig::from_command(const util::OrderedJson& value) {
  // The array form carries the six values in field order; it is read as the object with those keys.
  static constexpr std::array<const char*, 6> kFields = {"provider",   "model",      "apiKey",
                                                          "baseUrl",    "sampleRate", "emitInterimResults"};
  // The length must match exactly: five values fail with "invalid length 5, expected struct
  // TranscriptConfig with 6 elements". Trailing values cannot be left out here, while the object
  // form may omit its optional keys.
  if (value.is_array()) {
    if (value.size() != kFields.size()) {
      return util::fail(fmt::format("invalid length {}, expected struct TranscriptConfig with 6 elements",
                                    value.size()));
    }
    util::OrderedJson object = util::OrderedJson::object();
    // Position decides the key, so value[3] becomes "baseUrl". Reordering kFields would silently
    // change what array callers send.
    for (std::size_t i = 0; i < kFields.size(); ++i) object[kFields[i]] = value[i];
    // Recurses once at most, since the value passed on is an object. Both forms thus share the
    // same checks and error texts.
    return from_command(object);
  }
  if (auto object = util::require_object(value, "struct TranscriptConfig"); !object) return util::fail(object.error());
  TranscriptConfig config;
  auto provider = util::field_string(value, "provider");
  if (!provider) return util::fail(provider.error());
  auto model = util::field_string(value, "model");
  if (!model) return util::fail(model.error());
  auto api_key = util::optional_string(value, "apiKey");
  if (!api_key) return util::fail(api_key.error());
  auto base_url = util::optional_string(value, "baseUrl");
  if (!base_url) return util::fail(base_url.error());
  auto sample_rate = util::optional_u32(value, "sampleRate");
  if (!sample_rate) return util::fail(sample_rate.error());
  auto interim = util::optional_bool(value, "emitInterimResults");
  if (!interim) return util::fail(interim.error());
  config.provider = std::move(*provider);
  config.model = std::move(*model);
  config.api_key = std::move(*api_key);
  config.base_url = std::move(*base_url);
  config.sample_rate = *sample_rate;
  config.emit_interim_results = *interim;
  return config;
}

util::OrderedJson to_json(const TranscriptConfig& config) {
  util::OrderedJson out = util::OrderedJson::object();
  out["provider"] = config.provider;
  out["model"] = config.model;
  // Both arms are built as OrderedJson so that the absent case becomes a JSON null; a bare nullptr
  // beside a std::string would not mean that.
  out["apiKey"] = config.api_key ? util::OrderedJson(*config.api_key) : util::OrderedJson(nullptr);
  if (config.base_url) out["baseUrl"] = *config.base_url;
  if (config.sample_rate) out["sampleRate"] = *config.sample_rate;
  if (config.emit_interim_results) out["emitInterimResults"] = *config.emit_interim_results;
  return out;
}

// A missing map, a missing entry and an empty entry all give the same answer, so callers need no
// separate test for an empty key. The map's std::less<> lets find take the string_view without
// building a string.
std::optional<std::string> TranscriptStoreFields::api_key(std::string_view provider) const {
  if (!api_keys) return std::nullopt;
  auto found = api_keys->find(provider);
  if (found == api_keys->end() || found->second.empty()) return std::nullopt;
  return found->second;
}

namespace {

// Shared by the reader, the resealing write and the save, which must all address the same entry.
constexpr std::string_view kStoreKeys = "api_keys";

// The stored `api_keys` value as a map of stored texts (sealed or clear), when it is an object of strings only.
std::optional<std::map<std::string, std::string, std::less<>>> stored_key_map(const shell::KvStore& store) {
  auto value = store.get(kStoreKeys);
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, std::string, std::less<>> keys;
  for (const auto& [name, key] : value->items()) {
    // One value of another type rejects the whole map: {"a": "x", "b": 5} yields nothing, not just
    // "a".
    if (!key.is_string()) return std::nullopt;
    keys.emplace(name, key.get<std::string>());
  }
  return keys;
}

util::OrderedJson to_object(const std::map<std::string, std::string, std::less<>>& keys) {
  util::OrderedJson object = util::OrderedJson::object();
  for (const auto& [name, key] : keys) object[name] = key;
  return object;
}

// The clear keys of a stored map. A key stored in clear (by a build before sealing) is used as it is and sealed
// in the file in place, in one write; a sealed key that no longer opens is left out. Warnings name the provider
// only, never a value.
std::map<std::string, std::string, std::less<>> open_key_map(shell::KvStore& store,
                                                            std::map<std::string, std::string, std::less<>> stored,
                                                            SecretSealer& sealer) {
  std::map<std::string, std::string, std::less<>> clear;
  bool resealed = false;
  for (auto& [provider, value] : stored) {
    if (!SecretSealer::is_sealed(value)) {
      // Copied out before sealing overwrites the value, and before sealing can fail, so the caller
      // gets the key either way.
      clear.emplace(provider, value);
      auto sealed = sealer.seal(value);
      if (!sealed) {
        CZ_WARN("[SETTINGS] The stored transcription API key of provider {} cannot be sealed ({}); it stays as it is",
                provider, sealed.error());
        continue;
      }
      // Changes the local map that is written back below. Entries that fail to seal or unseal keep
      // their stored text in it, so the rewrite does not lose them.
      value = std::move(*sealed);
      resealed = true;
      continue;
    }
    auto opened = sealer.unseal(value);
    if (!opened) {
      CZ_WARN("[SETTINGS] The stored transcription API key of provider {} cannot be unsealed ({}); treating it as "
              "not stored",
              provider, opened.error());
      continue;
    }
    clear.emplace(provider, std::move(*opened));
  }
  if (resealed) {
    // A failed write is logged and not returned: the clear keys are already in hand and the read
    // can still answer.
    if (auto written = store.put(kStoreKeys, to_object(stored)); !written) {
      CZ_WARN("[SETTINGS] Failed to seal the transcription API keys in the store: {}",
              util::redact_paths_in_text(written.error()));
    }
  }
  return clear;
}

}  // namespace

util::Result<TranscriptStoreFields> read_transcript_store_fields(shell::KvStores& stores, SecretSealer& sealer) {
  auto store = stores.open(TRANSCRIPTION_CONFIG_STORE);
  if (!store) return util::fail(store.error());
  TranscriptStoreFields fields;
  if (auto v = (*store)->get("base_url"); v && v->is_string()) fields.base_url = v->get<std::string>();
  // A value past 32 bits counts as absent rather than wrapping to some other rate.
  if (auto v = (*store)->get("sample_rate"); v && v->is_number_integer()) {
    // The unsigned test comes first so that a large unsigned number is not read as a signed one.
    // 4294967295 is accepted and 4294967296 leaves the field absent. A number stored as 16000.0 is
    // not an integer and is passed over too.
    const bool non_negative = v->is_number_unsigned() || v->get<std::int64_t>() >= 0;
    if (non_negative && v->get<std::uint64_t>() <= 0xFFFFFFFFull) {
      fields.sample_rate = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    }
  }
  if (auto v = (*store)->get("emit_interim_results"); v && v->is_boolean()) fields.emit_interim_results = v->get<bool>();
  if (auto stored = stored_key_map(**store)) fields.api_keys = open_key_map(**store, std::move(*stored), sealer);
  return fields;
}

// The first three fields are overwritten even when the store has none, so values set earlier in
// the record do not survive. The key works the other way round: one already present wins over the
// store's.
void merge_store_fields_into_config(TranscriptConfig& config, const TranscriptStoreFields& fields) {
  config.base_url = fields.base_url;
  config.sample_rate = fields.sample_rate;
  config.emit_interim_results = fields.emit_interim_results;
  if (!config.api_key) config.api_key = fields.api_key(config.provider);
}

util::Status write_transcript_store_fields(shell::KvStores& stores, std::string_view provider,
                                           const std::optional<std::string>& api_key,
                                           const std::optional<std::string>& base_url,
                                           std::optional<std::uint32_t> sample_rate,
                                           std::optional<bool> emit_interim_results, SecretSealer& sealer) {
  auto store = stores.open(TRANSCRIPTION_CONFIG_STORE);
  if (!store) {
    CZ_WARN("Failed to open transcript store: {}", util::redact_paths_in_text(store.error()));
    return util::fail(store.error());
  }
  shell::KvStore& kv = **store;
  // Every key is sealed before anything is written, so a key that cannot be sealed leaves the file unchanged.
  std::optional<std::map<std::string, std::string, std::less<>>> keys;
  // Three cases: no key given leaves the stored map untouched, an empty one removes the provider's
  // entry, and any other text replaces it.
  if (api_key) {
    keys = stored_key_map(kv).value_or(std::map<std::string, std::string, std::less<>>{});
    if (api_key->empty()) {
      if (auto it = keys->find(provider); it != keys->end()) keys->erase(it);
    } else {
      (*keys)[std::string(provider)] = *api_key;
    }
    // Covers the whole map, not just the given provider, because all of it is written back. An
    // older clear entry of another provider is sealed here too, and its failure stops the save.
    for (auto& [name, value] : *keys) {
      if (SecretSealer::is_sealed(value)) continue;
      auto sealed = sealer.seal(value);
      if (!sealed) {
        CZ_WARN("Failed to seal the transcription API key of provider {}: {}", name, sealed.error());
        return util::fail("Failed to seal the API key: " + sealed.error());
      }
      value = std::move(*sealed);
    }
  }
  auto written = [](util::Status status) {
    if (!status) CZ_WARN("Failed to write transcript store: {}", util::redact_paths_in_text(status.error()));
    return status;
  };
  // Fields are written one by one with the keys last. When a later step fails, the earlier fields
  // are already stored.
  if (base_url) {
    if (auto s = written(kv.put("base_url", *base_url)); !s) return s;
  } else if (kv.remove("base_url")) {
    // A removal saves by itself but only logs a failed save; saving again answers whether it reached the disk.
    if (auto s = written(kv.save()); !s) return s;
  }
  if (sample_rate) {
    if (auto s = written(kv.put("sample_rate", *sample_rate)); !s) return s;
  }
  if (emit_interim_results) {
    if (auto s = written(kv.put("emit_interim_results", *emit_interim_results)); !s) return s;
  }
  // Removing the last entry leaves an empty map, which is still written, as an empty object.
  if (keys) {
    if (auto s = written(kv.put(kStoreKeys, to_object(*keys))); !s) return s;
  }
  return util::ok();
}

namespace {

// The settings row with its key and the store file laid over it; none when there is no row. `announce` writes
// the interface read's log lines.
util::Result<std::optional<TranscriptConfig>> read_config(const Pool& pool, shell::KvStores& stores,
                                                          SecretSealer& sealer, bool announce) {
  // The result has two layers: an error means the database read failed, while a success holding
  // nothing means there is no row.
  auto row = SettingsRepository::get_transcript_config(pool, sealer);
  if (!row) {
    if (announce) CZ_ERROR("Failed to get transcript config: {}", row.error().text());
    return util::fail(row.error().text());
  }
  if (!*row) {
    if (announce) CZ_INFO("No transcript config found, returning default.");
    return std::optional<TranscriptConfig>();
  }
  TranscriptConfig config{.provider = (*row)->provider, .model = (*row)->model};
  if (announce) CZ_INFO("Found transcript config: provider={}, model={}", config.provider, config.model);
  auto key = SettingsRepository::get_transcript_api_key(pool, config.provider, sealer);
  if (!key) {
    if (announce) CZ_ERROR("Failed to get transcript API key for provider {}: {}", config.provider, key.error().text());
    return util::fail(key.error().text());
  }
  if (announce) CZ_INFO("Successfully retrieved transcript config and API key.");
  config.api_key = std::move(*key);
  // A store that cannot be opened does not fail the read; the record then goes out with the row's
  // values alone.
  if (auto fields = read_transcript_store_fields(stores, sealer)) merge_store_fields_into_config(config, *fields);
  return std::optional<TranscriptConfig>(std::move(config));
}

}  // namespace

util::Result<std::optional<TranscriptConfig>> read_transcript_config(const Pool& pool, shell::KvStores& stores,
                                                                     SecretSealer& sealer) {
  // With announce off, errors still reach the caller in the result, and warnings about sealing
  // keys are still logged.
  return read_config(pool, stores, sealer, false);
}

util::Result<TranscriptConfig> api_get_transcript_config(const Pool& pool, shell::KvStores& stores,
                                                         SecretSealer& sealer) {
  CZ_INFO("api_get_transcript_config called (native)");
  auto read = read_config(pool, stores, sealer, true);
  if (!read) return util::fail(read.error());
  // The default stands in for a missing row, not for a failed read, which has already returned
  // above.
  return read->value_or(TranscriptConfig::default_config());
}

}  // namespace corvane::database
