#include "database/transcript_config.h"

#include "database/settings_repository.h"
#include "util/json_fields.h"

namespace corvane::database {

TranscriptConfig TranscriptConfig::default_config() {
  return TranscriptConfig{.provider = std::string(DEFAULT_TRANSCRIPT_PROVIDER),
                          .model = std::string(DEFAULT_TRANSCRIPT_MODEL)};
}

util::Result<TranscriptConfig> TranscriptConfig::from_command(const util::OrderedJson& value) {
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
  out["apiKey"] = config.api_key ? util::OrderedJson(*config.api_key) : util::OrderedJson(nullptr);
  if (config.base_url) out["baseUrl"] = *config.base_url;
  if (config.sample_rate) out["sampleRate"] = *config.sample_rate;
  if (config.emit_interim_results) out["emitInterimResults"] = *config.emit_interim_results;
  return out;
}

std::optional<std::string> TranscriptStoreFields::api_key(std::string_view provider) const {
  if (!api_keys) return std::nullopt;
  auto found = api_keys->find(provider);
  if (found == api_keys->end() || found->second.empty()) return std::nullopt;
  return found->second;
}

util::Result<TranscriptStoreFields> read_transcript_store_fields(shell::KvStores& stores) {
  auto store = stores.open(TRANSCRIPTION_CONFIG_STORE);
  if (!store) return util::fail(store.error());
  TranscriptStoreFields fields;
  if (auto v = (*store)->get("base_url"); v && v->is_string()) fields.base_url = v->get<std::string>();
  // A value past 32 bits counts as absent rather than wrapping to some other rate.
  if (auto v = (*store)->get("sample_rate"); v && v->is_number_integer()) {
    const bool non_negative = v->is_number_unsigned() || v->get<std::int64_t>() >= 0;
    if (non_negative && v->get<std::uint64_t>() <= 0xFFFFFFFFull) {
      fields.sample_rate = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    }
  }
  if (auto v = (*store)->get("emit_interim_results"); v && v->is_boolean()) fields.emit_interim_results = v->get<bool>();
  if (auto v = (*store)->get("api_keys"); v && v->is_object()) {
    std::map<std::string, std::string, std::less<>> keys;
    bool all_strings = true;
    for (const auto& [name, key] : v->items()) {
      if (!key.is_string()) {
        all_strings = false;
        break;
      }
      keys.emplace(name, key.get<std::string>());
    }
    if (all_strings) fields.api_keys = std::move(keys);
  }
  return fields;
}

util::Result<std::optional<TranscriptConfig>> read_transcript_config(const Pool& pool, shell::KvStores& stores,
                                                                     SecretSealer& sealer) {
  auto row = SettingsRepository::get_transcript_config(pool, sealer);
  if (!row) return util::fail(row.error().text());
  if (!*row) return std::optional<TranscriptConfig>();
  TranscriptConfig config{.provider = (*row)->provider, .model = (*row)->model};
  auto key = SettingsRepository::get_transcript_api_key(pool, config.provider, sealer);
  if (!key) return util::fail(key.error().text());
  config.api_key = std::move(*key);
  if (auto fields = read_transcript_store_fields(stores)) {
    config.base_url = fields->base_url;
    config.sample_rate = fields->sample_rate;
    config.emit_interim_results = fields->emit_interim_results;
    if (!config.api_key) config.api_key = fields->api_key(config.provider);
  }
  return std::optional<TranscriptConfig>(std::move(config));
}

}  // namespace corvane::database
