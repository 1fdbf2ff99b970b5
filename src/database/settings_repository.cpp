/*
 * Keeps the provider choices, API keys and endpoints in two tables, `settings` and
 * `transcript_settings`, each used as a single row with id '1'. Saving seals a key, or an endpoint
 * that carries credentials, before the SQL runs, so a sealing failure leaves the row as it was.
 * Reading goes the other way: the column is fetched first and opened afterwards, and a value that
 * does not open becomes none instead of failing the read. A provider name is turned into a column
 * by fixed lookups, and that column name is formatted into the SQL while values are bound. Writes
 * that take a `Connection` run on one the caller already holds; their `Pool` overloads borrow one
 * and forward to them.
 */
#include "database/settings_repository.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <vector>

#include "database/meetings_repository.h"
#include "util/log.h"
#include "util/url.h"

namespace corvane::database {

namespace {

constexpr std::string_view kLogTarget = "corvane::database::settings_repository";

// The database layer's invalid-data error, as the interface shows it ("encountered unexpected or invalid data:
// Invalid provider: gemini").
DbError invalid_data(std::string message) { return DbError::other(std::string(INVALID_DATA_PREFIX) + message); }

// Where a summary provider keeps its key.
struct SummaryKey {
  // `Column` means a column of `settings` holds the key, `CustomConfig` that it sits inside the
  // JSON of `customOpenAIConfig`, and `NoKey` that there is nothing to store.
  enum class Kind { Column, CustomConfig, NoKey } kind;
  // Set for `Column` and empty for the other two kinds. It is spliced into SQL as an identifier,
  // which cannot be a bound parameter, so it has to come from the literals in `summary_key` and
  // not from caller input.
  std::string_view column;
};

// The match is exact and case-sensitive: "groq" is found, "Groq" is an error. An unknown name
// fails here, whereas `transcript_key_column` answers none and its callers carry on.
DbResult<SummaryKey> summary_key(std::string_view provider) {
  using K = SummaryKey::Kind;
  if (provider == "groq") return SummaryKey{K::Column, "groqApiKey"};
  if (provider == "openai") return SummaryKey{K::Column, "openaiApiKey"};
  // Provider and column names differ here, which is why the column is looked up and not built from
  // the provider's name.
  if (provider == "claude") return SummaryKey{K::Column, "anthropicApiKey"};
  if (provider == "ollama") return SummaryKey{K::Column, "ollamaApiKey"};
  if (provider == "openrouter") return SummaryKey{K::Column, "openRouterApiKey"};
  if (provider == "custom-openai") return SummaryKey{K::CustomConfig, {}};
  // These providers are valid but keyless: reading their key gives none, and saving or deleting
  // one succeeds without touching the database.
  if (provider == "hosted" || provider == "builtin-ai") return SummaryKey{K::NoKey, {}};
  return db_fail(invalid_data(fmt::format("Invalid provider: {}", provider)));
}

// The `transcript_settings` column of a transcription provider's key; none for providers without one.
std::optional<std::string_view> transcript_key_column(std::string_view provider) {
  if (provider == "localWhisper") return "whisperApiKey";
  if (provider == "deepgram") return "deepgramApiKey";
  if (provider == "elevenLabs") return "elevenLabsApiKey";
  // "groq" and "openai" exist in both tables with separate keys. Saving one here leaves the column
  // of the same name in `settings` unchanged.
  if (provider == "groq") return "groqApiKey";
  if (provider == "openai") return "openaiApiKey";
  return std::nullopt;
}

// The clear key of a stored value; a sealed value that does not open reads as none, and the warning names the
// provider only (never the value).
std::optional<std::string> open_key(SecretSealer& sealer, std::string_view provider,
                                    const std::optional<std::string>& stored) {
  // A key that was never stored is an ordinary case and gives no warning.
  if (!stored) return std::nullopt;
  auto clear = sealer.unseal(*stored);
  // Failing to unseal is not passed on as an error, so one unreadable key does not keep the caller
  // from the rest of the row. `provider` serves the warning alone and does not affect the result.
  if (!clear) {
    CZ_WARN("[SETTINGS] The stored API key of provider {} cannot be unsealed ({}); treating it as not stored",
            provider, clear.error());
    return std::nullopt;
  }
  return std::move(*clear);
}

// Unlike `open_key`, a failure here is an error: a save must not report success when the key could
// not be sealed.
DbResult<std::string> seal_key(SecretSealer& sealer, std::string_view clear) {
  auto sealed = sealer.seal(clear);
  if (!sealed) return db_fail(DbError::other("Failed to seal the API key: " + sealed.error()));
  return std::move(*sealed);
}

// Rewrites one text field of a custom configuration's JSON (object key `key`, or element `index` of the
// six-value array) through `transform`; text that is not such JSON comes back as none.
template <class F>
std::optional<std::string> rewrite_config_field(std::string_view text, std::string_view key, std::size_t index,
                                                F&& transform) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return std::nullopt;
  util::OrderedJson& json = *parsed;
  util::OrderedJson* field = nullptr;
  // An object without `key` leaves `field` null; the text is then serialised again with its values
  // unchanged and still counts as a success.
  if (json.is_object()) {
    if (auto it = json.find(std::string(key)); it != json.end()) field = &*it;
  } else if (json.is_array() && json.size() == 6) {
    // The array form has no names, so position decides: endpoint 0, apiKey 1, model 2, maxTokens
    // 3, temperature 4, topP 5. `custom_openai_config_from_json` reads the same order, and the two
    // must change together.
    field = &json[index];
  } else {
    return std::nullopt;
  }
  // A null or a value of another type is left as it is and `transform` is not called, so a
  // configuration with `"apiKey": null` passes through with nothing to seal.
  if (field && field->is_string()) {
    auto replaced = transform(field->get<std::string>());
    // A none from `transform` gives up the whole rewrite and looks to the caller just like text
    // that is not JSON. A caller that needs to tell them apart has to record the reason itself, as
    // `save_custom_openai_config` does with `seal_error`.
    if (!replaced) return std::nullopt;
    *field = std::move(*replaced);
  }
  // A value that cannot be serialised ends as none too, so no exception from this step leaves the
  // function.
  try {
    return util::to_compact(json);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Fixes the key's two addresses, the name "apiKey" and array position 1, so that sealing and
// opening reach the same field.
template <class F>
std::optional<std::string> rewrite_config_key(std::string_view text, F&& transform) {
  return rewrite_config_field(text, "apiKey", 1, std::forward<F>(transform));
}

// True when a URL carries user information ("https://user:pw@host/..."): such an endpoint is a secret like a key.
// Text that does not parse as a URL counts when an '@' stands in what would be its authority.
bool carries_credentials(std::string_view url) {
  // Either part is enough: a user name without a password already counts.
  if (auto parsed = util::parse_url(url)) return !parsed->username.empty() || !parsed->password.empty();
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const auto authority = url.substr(scheme_end + 3, url.find_first_of("/?#", scheme_end + 3) - (scheme_end + 3));
  return authority.find('@') != std::string_view::npos;
}

// The stored form of an endpoint: sealed when it carries credentials, as given otherwise.
DbResult<std::string> seal_endpoint(SecretSealer& sealer, const std::string& endpoint) {
  if (!carries_credentials(endpoint)) return endpoint;
  auto sealed = sealer.seal(endpoint);
  if (!sealed) return db_fail(DbError::other("Failed to seal the endpoint: " + sealed.error()));
  return std::move(*sealed);
}

// The endpoint as the user gave it; a sealed one that does not open reads as none (the warning names the setting
// only). Endpoints stored in clear before sealing existed read as they are.
std::optional<std::string> open_endpoint(SecretSealer& sealer, std::string_view setting,
                                         const std::optional<std::string>& stored) {
  // None and clear text both return here unchanged, so the sealer is asked only about values
  // marked as sealed.
  if (!stored || !SecretSealer::is_sealed(*stored)) return stored;
  auto clear = sealer.unseal(*stored);
  if (!clear) {
    CZ_WARN("[SETTINGS] The stored {} cannot be unsealed ({}); treating it as not stored", setting, clear.error());
    return std::nullopt;
  }
  return std::move(*clear);
}

// The stored configuration text with its key and endpoint unsealed (a key that does not open is dropped, as a
// missing one).
std::optional<std::string> open_config_text(SecretSealer& sealer, const std::optional<std::string>& stored) {
  if (!stored) return stored;
  // The key is opened inside the JSON, so the result is still configuration text. A key that does
  // not open becomes JSON null, which `custom_openai_config_from_json` reads as no key.
  auto opened = rewrite_config_key(*stored, [&](const std::string& value) -> std::optional<util::OrderedJson> {
    auto clear = open_key(sealer, "custom-openai", value);
    return clear ? util::OrderedJson(*clear) : util::OrderedJson(nullptr);
  });
  // Text that is not a configuration goes back exactly as stored, so it does not make the read of
  // the whole settings row fail.
  if (!opened) return stored;
  // An endpoint that does not open becomes "" and not null, because
  // `custom_openai_config_from_json` requires a string there and would reject the whole
  // configuration otherwise.
  auto endpoint = rewrite_config_field(*opened, "endpoint", 0, [&](const std::string& value) {
    return std::optional<util::OrderedJson>(open_endpoint(sealer, "custom endpoint", value).value_or(""));
  });
  return endpoint ? endpoint : opened;
}

// The order of the list is the order of the placeholders: the first value binds to ?1, the second
// to ?2.
std::vector<Value> params_of(std::initializer_list<Value> values) { return std::vector<Value>(values); }

// One optional text column of the row with id '1'; outer none when there is no row.
DbResult<std::optional<std::string>> select_text(const Pool& pool, std::string_view table, std::string_view column) {
  // `table` and `column` go into the SQL text unescaped beyond the quotes around the column, so
  // callers pass literals or names from the provider lookups.
  auto conn = pool.acquire();
  if (!conn) return db_fail(conn.error());
  const std::string sql = fmt::format("SELECT \"{}\" AS value FROM {} WHERE id = '1'", column, table);
  auto row = (*conn)->query_optional<std::optional<std::string>>(
      sql, {}, [](Statement& r) { return r.get_opt_text(0); });
  if (!row) return db_fail(row.error());
  // A missing row and a NULL column both reach the caller as none; the two cannot be told apart
  // from the result.
  if (!row->has_value()) return std::optional<std::string>{};
  return **row;
}

// The count of changed rows is dropped, so an UPDATE that finds no row is a success. Clearing a
// key before any settings exist relies on this.
DbStatus run(Connection& db, const std::string& sql, const std::vector<Value>& params) {
  auto changed = db.execute(sql, params);
  if (!changed) return db_fail(changed.error());
  return {};
}

// For single statements that do not need to share a connection with other work.
DbStatus run(const Pool& pool, const std::string& sql, const std::vector<Value>& params) {
  auto changed = pool.execute(sql, params);
  if (!changed) return db_fail(changed.error());
  return {};
}

// Runs one write on a connection lent by the pool.
template <class F>
DbStatus on_connection(const Pool& pool, F&& write) {
  // The borrowed connection is held by `conn` until `write` has returned, so `write` must not keep
  // the reference it is given.
  auto conn = pool.acquire();
  if (!conn) return db_fail(conn.error());
  return write(conn->get());
}

// Null is a valid "not set", and the caller passes null for a missing field as well. An empty
// string stays a value, distinct from none.
util::Result<std::optional<std::string>> opt_string(const util::OrderedJson& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return util::fail(fmt::format("invalid type: expected a string for `{}`", key));
  return std::optional<std::string>(v.get<std::string>());
}

// Accepts integers as well as fractions, so `"temperature": 1` is read as 1.0.
util::Result<std::optional<float>> opt_float(const util::OrderedJson& v, std::string_view key) {
  if (v.is_null()) return std::optional<float>{};
  if (!v.is_number()) return util::fail(fmt::format("invalid type: expected f32 for `{}`", key));
  return std::optional<float>(v.get<float>());
}

// Only whole JSON numbers are accepted: 1024 passes, while 1024.0 is a floating-point number and
// fails with the type error at the end.
util::Result<std::optional<std::int32_t>> opt_i32(const util::OrderedJson& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::int32_t>{};
  if (v.is_number_integer()) {
    // Unsigned values are compared as unsigned, since one above the signed 64-bit range would turn
    // negative if read as `int64_t` and could slip past the upper bound. 3000000000 is above
    // 2147483647 and ends in the range error.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return std::optional<std::int32_t>(static_cast<std::int32_t>(u));
    } else {
      auto i = v.get<std::int64_t>();
      if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max())
        return std::optional<std::int32_t>(static_cast<std::int32_t>(i));
    }
    return util::fail(fmt::format("invalid value: integer out of range for i32 for `{}`", key));
  }
  return util::fail(fmt::format("invalid type: expected i32 for `{}`", key));
}

}  // namespace

// Errors in the syntax and in the fields come back in one form, a plain message;
// `get_custom_openai_config` adds the invalid-data prefix.
util::Result<CustomOpenAIConfig> parse_custom_openai_config(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return custom_openai_config_from_json(*parsed);
}

// Accepts an object or an array of exactly six values. `endpoint` and `model` must be strings,
// possibly empty; the other four may be null, and in an object they may be missing. Object keys
// that are not looked up are ignored. `record` serves the error messages alone.
util::Result<CustomOpenAIConfig> custom_openai_config_from_json(const util::OrderedJson& json,
                                                                std::string_view record) {
  // Static because `or_null` hands out a reference to it for missing fields.
  static const util::OrderedJson null_value = nullptr;
  // Finds a field by name or by position, depending on the form. It is first called after the
  // checks below have established that `json` is an object or an array of six.
  auto field = [&](std::string_view key, std::size_t index) -> const util::OrderedJson* {
    if (json.is_array()) return index < json.size() ? &json[index] : nullptr;
    auto it = json.find(std::string(key));
    return it == json.end() ? nullptr : &*it;
  };
  // Position gives an array's values their meaning, so a shorter one cannot be filled up with
  // defaults: five values are an error, not a configuration without `topP`.
  if (json.is_array() && json.size() != 6) {
    return util::fail(fmt::format("invalid length {}, expected struct {} with 6 elements", json.size(), record));
  }
  if (!json.is_object() && !json.is_array()) return util::fail(fmt::format("invalid type: expected struct {}", record));

  CustomOpenAIConfig config;
  // The required fields come first, so with several faults in the input the error names
  // `endpoint`, then `model`, before the optional ones. `model` is at 2 because the optional
  // `apiKey` stands between them.
  for (auto [key, index, target] : {std::tuple{"endpoint", 0, &config.endpoint}, {"model", 2, &config.model}}) {
    const auto* v = field(key, static_cast<std::size_t>(index));
    if (!v) return util::fail(fmt::format("missing field `{}`", key));
    if (!v->is_string()) return util::fail(fmt::format("invalid type: expected a string for `{}`", key));
    *target = v->get<std::string>();
  }
  // Makes a missing field and an explicit null the same, so the `opt_` helpers need to handle just
  // one kind of absence.
  auto or_null = [&](const util::OrderedJson* v) -> const util::OrderedJson& { return v ? *v : null_value; };
  auto api_key = opt_string(or_null(field("apiKey", 1)), "apiKey");
  if (!api_key) return std::unexpected(api_key.error());
  auto max_tokens = opt_i32(or_null(field("maxTokens", 3)), "maxTokens");
  if (!max_tokens) return std::unexpected(max_tokens.error());
  auto temperature = opt_float(or_null(field("temperature", 4)), "temperature");
  if (!temperature) return std::unexpected(temperature.error());
  auto top_p = opt_float(or_null(field("topP", 5)), "topP");
  if (!top_p) return std::unexpected(top_p.error());
  config.apiKey = std::move(*api_key);
  config.maxTokens = *max_tokens;
  config.temperature = *temperature;
  config.topP = *top_p;
  return config;
}

// Writes all six names, with null for what is not set, so the result can be read back by
// `custom_openai_config_from_json`. The key is written as it stands in `config`, with no sealing
// here.
util::OrderedJson to_json(const CustomOpenAIConfig& config) {
  util::OrderedJson json = util::OrderedJson::object();
  json["endpoint"] = config.endpoint;
  json["apiKey"] = config.apiKey ? util::OrderedJson(*config.apiKey) : util::OrderedJson(nullptr);
  json["model"] = config.model;
  json["maxTokens"] = config.maxTokens ? util::OrderedJson(*config.maxTokens) : util::OrderedJson(nullptr);
  // Widening a float straight to double would bring out its rounding: 0.7f becomes
  // 0.699999988079071. Both float fields therefore go through `f32_for_answer`.
  json["temperature"] =
      config.temperature ? util::OrderedJson(util::f32_for_answer(*config.temperature)) : util::OrderedJson(nullptr);
  json["topP"] = config.topP ? util::OrderedJson(util::f32_for_answer(*config.topP)) : util::OrderedJson(nullptr);
  return json;
}

// ---- reads --------------------------------------------------------------------------------------------------

DbResult<std::optional<Setting>> SettingsRepository::get_model_config(const Pool& pool, SecretSealer& sealer) {
  // Returns the row with its secrets already opened; none means that nothing has been saved yet.
  // The custom configuration stays JSON text here, while `get_custom_openai_config` gives it
  // parsed.
  auto conn = pool.acquire();
  if (!conn) return db_fail(conn.error());
  auto row = (*conn)->query_optional<Setting>("SELECT * FROM settings LIMIT 1", {},
                                              [](Statement& r) { return Setting::from_row(r); });
  // An error and an empty table return as they are; past this point both dereferences below are
  // valid.
  if (!row || !row->has_value()) return row;
  // A reference into `row`, so opening the fields in place changes what is returned at the end.
  Setting& s = **row;
  // Each field is opened on its own, so one that fails is emptied without affecting the others.
  s.groqApiKey = open_key(sealer, "groq", s.groqApiKey);
  s.openaiApiKey = open_key(sealer, "openai", s.openaiApiKey);
  s.anthropicApiKey = open_key(sealer, "claude", s.anthropicApiKey);
  s.ollamaApiKey = open_key(sealer, "ollama", s.ollamaApiKey);
  s.openRouterApiKey = open_key(sealer, "openrouter", s.openRouterApiKey);
  s.customOpenAIConfig = open_config_text(sealer, s.customOpenAIConfig);
  s.ollamaEndpoint = open_endpoint(sealer, "Ollama endpoint", s.ollamaEndpoint);
  return row;
}

// Same steps as `get_model_config`, for the five transcription keys. A new key column needs a line
// here as well as in `transcript_key_column` and `kTranscriptSettingsColumns`, or its value is
// returned still sealed.
DbResult<std::optional<TranscriptSetting>> SettingsRepository::get_transcript_config(const Pool& pool,
                                                                                   SecretSealer& sealer) {
  auto conn = pool.acquire();
  if (!conn) return db_fail(conn.error());
  auto row = (*conn)->query_optional<TranscriptSetting>(
      "SELECT * FROM transcript_settings LIMIT 1", {}, [](Statement& r) { return TranscriptSetting::from_row(r); });
  if (!row || !row->has_value()) return row;
  TranscriptSetting& s = **row;
  s.whisperApiKey = open_key(sealer, "localWhisper", s.whisperApiKey);
  s.deepgramApiKey = open_key(sealer, "deepgram", s.deepgramApiKey);
  s.elevenLabsApiKey = open_key(sealer, "elevenLabs", s.elevenLabsApiKey);
  s.groqApiKey = open_key(sealer, "groq", s.groqApiKey);
  s.openaiApiKey = open_key(sealer, "openai", s.openaiApiKey);
  return row;
}

// For "claude", for example, the lookup gives `anthropicApiKey`, that column of row '1' is read,
// and the stored text is opened. None covers a keyless provider, a key not stored and a key that
// does not open; an unknown provider is an error.
DbResult<std::optional<std::string>> SettingsRepository::get_api_key(const Pool& pool, std::string_view provider,
                                                                     SecretSealer& sealer) {
  auto key = summary_key(provider);
  if (!key) return db_fail(key.error());
  switch (key->kind) {
    case SummaryKey::Kind::NoKey:
      return std::optional<std::string>{};
    case SummaryKey::Kind::CustomConfig: {
      // The key is reached by reading the whole configuration, so malformed JSON in the column
      // makes this call fail instead of returning none.
      auto config = get_custom_openai_config(pool, sealer);
      if (!config) return db_fail(config.error());
      if (!*config) return std::optional<std::string>{};
      return (*config)->apiKey;
    }
    case SummaryKey::Kind::Column:
      break;
  }
  auto stored = select_text(pool, "settings", key->column);
  if (!stored) return stored;
  return open_key(sealer, provider, *stored);
}

// A provider without a key column gives none, not the error that `get_api_key` gives for a name it
// does not know.
DbResult<std::optional<std::string>> SettingsRepository::get_transcript_api_key(const Pool& pool,
                                                                                std::string_view provider,
                                                                                SecretSealer& sealer) {
  auto column = transcript_key_column(provider);
  if (!column) return std::optional<std::string>{};
  auto stored = select_text(pool, "transcript_settings", *column);
  if (!stored) return stored;
  return open_key(sealer, provider, *stored);
}

// None means no configuration is stored, while stored text that cannot be read as one is an
// invalid-data error, so a damaged configuration is not mistaken for a missing one.
DbResult<std::optional<CustomOpenAIConfig>> SettingsRepository::get_custom_openai_config(const Pool& pool,
                                                                                        SecretSealer& sealer) {
  auto stored = select_text(pool, "settings", "customOpenAIConfig");
  if (!stored) return db_fail(stored.error());
  if (!*stored) return std::optional<CustomOpenAIConfig>{};
  auto config = parse_custom_openai_config(**stored);
  if (!config) return db_fail(invalid_data("Invalid JSON in customOpenAIConfig: " + config.error()));
  config->apiKey = open_key(sealer, "custom-openai", config->apiKey);
  // A sealed endpoint that does not open leaves "" in an otherwise complete configuration, so
  // callers can meet an empty endpoint here.
  config->endpoint = open_endpoint(sealer, "custom endpoint", config->endpoint).value_or("");
  return std::optional<CustomOpenAIConfig>(std::move(*config));
}

// ---- writes -------------------------------------------------------------------------------------------------

DbStatus SettingsRepository::save_model_config(Connection& db, const std::string& provider,
                                               const std::string& model, const std::string& whisper_model,
                                               const std::optional<std::string>& ollama_endpoint,
                                               SecretSealer& sealer) {
  // Stays none when no endpoint is given, which is bound as NULL below and so clears an endpoint
  // saved earlier.
  std::optional<std::string> stored_endpoint;
  if (ollama_endpoint) {
    auto sealed = seal_endpoint(sealer, *ollama_endpoint);
    if (!sealed) return db_fail(sealed.error());
    stored_endpoint = std::move(*sealed);
  }
  // `excluded` is the row the INSERT tried to add. Just these four columns are updated on a
  // conflict, so the API keys and the custom configuration in the row survive a change of model.
  return run(db,
             "INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint) VALUES ('1', ?1, ?2, ?3, ?4) "
             "ON CONFLICT(id) DO UPDATE SET provider = excluded.provider, model = excluded.model, "
             "whisperModel = excluded.whisperModel, ollamaEndpoint = excluded.ollamaEndpoint",
             params_of({provider, model, whisper_model, stored_endpoint ? Value(*stored_endpoint) : Value(Null{})}));
}

DbStatus SettingsRepository::save_model_config(const Pool& pool, const std::string& provider,
                                               const std::string& model, const std::string& whisper_model,
                                               const std::optional<std::string>& ollama_endpoint,
                                               SecretSealer& sealer) {
  return on_connection(pool, [&](Connection& db) {
    return save_model_config(db, provider, model, whisper_model, ollama_endpoint, sealer);
  });
}

// Stores one key and leaves the other keys alone. An empty `api_key` is sealed and stored like any
// other; removing a key is the work of `delete_api_key`.
DbStatus SettingsRepository::save_api_key(Connection& db, std::string_view provider, const std::string& api_key,
                                          SecretSealer& sealer) {
  auto key = summary_key(provider);
  if (!key) return db_fail(key.error());
  if (key->kind == SummaryKey::Kind::NoKey) return {};
  // The key of a custom endpoint is part of its JSON and has no column of its own to write.
  if (key->kind == SummaryKey::Kind::CustomConfig) {
    return db_fail(DbError::other(
        "custom-openai provider should use save_custom_openai_config() instead of save_api_key()"));
  }
  auto sealed = seal_key(sealer, api_key);
  if (!sealed) return db_fail(sealed.error());
  // The column name is formatted in at {0}, the provider and the sealed key are bound. A new row
  // takes this provider with empty models. In an existing row `settings.provider` is the old
  // value: 'ollama' stays when a groq key is saved, while '' becomes 'groq'. Adding a key
  // therefore does not switch the provider in use.
  const std::string sql = fmt::format(
      "INSERT INTO settings (id, provider, model, whisperModel, \"{0}\") VALUES ('1', ?1, '', '', ?2) "
      "ON CONFLICT(id) DO UPDATE SET \"{0}\" = excluded.\"{0}\", "
      "provider = CASE WHEN settings.provider = '' THEN excluded.provider ELSE settings.provider END",
      key->column);
  return run(db, sql, params_of({std::string(provider), *sealed}));
}

DbStatus SettingsRepository::save_api_key(const Pool& pool, std::string_view provider, const std::string& api_key,
                                          SecretSealer& sealer) {
  return on_connection(pool, [&](Connection& db) { return save_api_key(db, provider, api_key, sealer); });
}

// Sets the column to NULL and keeps the row, so the chosen provider and model remain. No sealer is
// needed, as the old value is not read.
DbStatus SettingsRepository::delete_api_key(const Pool& pool, std::string_view provider) {
  auto key = summary_key(provider);
  if (!key) return db_fail(key.error());
  switch (key->kind) {
    case SummaryKey::Kind::NoKey:
      return {};
    case SummaryKey::Kind::CustomConfig:
      // Removes the whole configuration, with its endpoint, model and limits, not just the key
      // inside it.
      return run(pool, "UPDATE settings SET customOpenAIConfig = NULL WHERE id = '1'", {});
    case SummaryKey::Kind::Column:
      break;
  }
  return run(pool, fmt::format("UPDATE settings SET \"{}\" = NULL WHERE id = '1'", key->column), {});
}

DbStatus SettingsRepository::save_custom_openai_config(const Pool& pool, const std::string& config_json,
                                                       SecretSealer& sealer) {
  // The key inside the configuration is sealed like every other key; text that is not a configuration cannot
  // be sealed and is refused rather than stored with a key in the clear.
  std::optional<std::string> seal_error;
  // First of two passes over the text: the key here, then the endpoint on the result. The sealer's
  // error is kept in `seal_error`, since the none returned for it would otherwise pass for bad
  // JSON.
  auto sealed = rewrite_config_key(config_json, [&](const std::string& clear) -> std::optional<util::OrderedJson> {
    auto s = sealer.seal(clear);
    if (!s) {
      seal_error = s.error();
      return std::nullopt;
    }
    return util::OrderedJson(*s);
  });
  // Checked before `sealed`, so a sealing failure is reported as such and not as invalid data.
  if (seal_error) return db_fail(DbError::other("Failed to seal the API key: " + *seal_error));
  if (sealed) {
    // Works on the output of the first pass, not on `config_json`, which still holds the key in
    // the clear.
    sealed = rewrite_config_field(*sealed, "endpoint", 0, [&](const std::string& endpoint) {
      auto s = seal_endpoint(sealer, endpoint);
      if (!s) seal_error = s.error().text();
      return s ? std::optional<util::OrderedJson>(*s) : std::nullopt;
    });
    if (seal_error) return db_fail(DbError::other(*seal_error));
  }
  if (!sealed) {
    // Parses the input once more just to choose the message: the parser's own error for broken
    // JSON, or the expected shape for valid JSON of another kind, such as a number.
    auto parsed = util::parse_strict(config_json);
    return db_fail(invalid_data("Invalid JSON in customOpenAIConfig: " +
                                  (parsed ? std::string("expected an object or an array of six values")
                                          : parsed.error())));
  }
  // A new row gets 'custom-openai' as its provider. An existing row changes in this one column, so
  // saving a configuration does not select it.
  return run(pool,
             "INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig) "
             "VALUES ('1', 'custom-openai', '', '', ?1) "
             "ON CONFLICT(id) DO UPDATE SET customOpenAIConfig = excluded.customOpenAIConfig",
             params_of({*sealed}));
}

// Updates the provider and model alone; the keys already in the row stay, so switching back to an
// earlier provider finds its key again.
DbStatus SettingsRepository::save_transcript_config(Connection& db, const std::string& provider,
                                                    const std::string& model) {
  return run(db,
             "INSERT INTO transcript_settings (id, provider, model) VALUES ('1', ?1, ?2) "
             "ON CONFLICT(id) DO UPDATE SET provider = excluded.provider, model = excluded.model",
             params_of({provider, model}));
}

DbStatus SettingsRepository::save_transcript_config(const Pool& pool, const std::string& provider,
                                                    const std::string& model) {
  return on_connection(pool, [&](Connection& db) { return save_transcript_config(db, provider, model); });
}

DbStatus SettingsRepository::save_transcript_api_key(Connection& db, std::string_view provider,
                                                     const std::string& api_key, SecretSealer& sealer) {
  auto column = transcript_key_column(provider);
  // A provider without a key column, such as one that needs no key, is a success with nothing
  // written.
  if (!column) return {};
  auto sealed = seal_key(sealer, api_key);
  if (!sealed) return db_fail(sealed.error());
  // On a conflict the key column alone changes. Unlike in `save_api_key`, the row's provider is
  // not filled in even when it is empty.
  const std::string sql = fmt::format(
      "INSERT INTO transcript_settings (id, provider, model, \"{0}\") VALUES ('1', ?1, '', ?2) "
      "ON CONFLICT(id) DO UPDATE SET \"{0}\" = excluded.\"{0}\"",
      *column);
  return run(db, sql, params_of({std::string(provider), *sealed}));
}

DbStatus SettingsRepository::save_transcript_api_key(const Pool& pool, std::string_view provider,
                                                     const std::string& api_key, SecretSealer& sealer) {
  return on_connection(pool, [&](Connection& db) { return save_transcript_api_key(db, provider, api_key, sealer); });
}

// Sets one key to NULL; with no row, or a provider without a key column, it succeeds and changes
// nothing.
DbStatus SettingsRepository::clear_transcript_api_key(Connection& db, std::string_view provider) {
  auto column = transcript_key_column(provider);
  if (!column) return {};
  return run(db, fmt::format("UPDATE transcript_settings SET \"{}\" = NULL WHERE id = '1'", *column), {});
}

DbStatus SettingsRepository::clear_transcript_api_key(const Pool& pool, std::string_view provider) {
  return on_connection(pool, [&](Connection& db) { return clear_transcript_api_key(db, provider); });
}

namespace {

// Every column of `transcript_settings`, all TEXT, in one fixed order.
constexpr std::array<std::string_view, 8> kTranscriptSettingsColumns = {
    "id", "provider", "model", "whisperApiKey", "deepgramApiKey", "elevenLabsApiKey", "groqApiKey", "openaiApiKey"};

// Both the SELECT of the snapshot and the INSERT of the restore use this list, so the value at
// position i belongs to the same column in each.
std::string column_list() {
  std::string out;
  for (auto column : kTranscriptSettingsColumns) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\"{}\"", column);
  }
  return out;
}

}  // namespace

// Takes a raw copy of the row, to be handed to `restore_transcript_settings_row`. Keys are not
// unsealed, so the copy holds them in their stored form and needs no sealer. None means there was
// no row.
DbResult<SettingsRepository::TranscriptSettingsRow> SettingsRepository::transcript_settings_row(Connection& db) {
  const std::string sql = fmt::format("SELECT {} FROM transcript_settings WHERE id = '1'", column_list());
  auto row = db.query_optional<std::vector<std::optional<std::string>>>(
      sql, {}, [](Statement& s) -> DbResult<std::vector<std::optional<std::string>>> {
        std::vector<std::optional<std::string>> values;
        // Result column i is entry i of `kTranscriptSettingsColumns`; a NULL is kept as none, and
        // a column that cannot be read fails the whole copy.
        for (int i = 0; i < static_cast<int>(kTranscriptSettingsColumns.size()); ++i) {
          auto value = s.get_opt_text(i);
          if (!value) return db_fail(value.error());
          values.push_back(std::move(*value));
        }
        return values;
      });
  if (!row) return db_fail(row.error());
  return std::move(*row);
}

DbStatus SettingsRepository::restore_transcript_settings_row(Connection& db, const TranscriptSettingsRow& row) {
  // No row at the time of the copy means that restoring has to remove one created since.
  if (!row) return run(db, "DELETE FROM transcript_settings WHERE id = '1'", {});
  std::vector<Value> values;
  std::string marks;
  // Builds one placeholder per value, "?, ?, ..." up to eight. The row must hold as many values as
  // there are columns, in the order `transcript_settings_row` gave them, or the INSERT does not
  // match its column list.
  for (const auto& value : *row) {
    values.push_back(value ? Value(*value) : Value(Null{}));
    marks += marks.empty() ? "?" : ", ?";
  }
  // REPLACE drops the present row with that id and inserts the copy, so columns that were NULL
  // become NULL again and later changes do not linger. The values are written as copied; sealing
  // them here would seal the keys twice.
  return run(db, fmt::format("INSERT OR REPLACE INTO transcript_settings ({}) VALUES ({})", column_list(), marks),
             values);
}

}  // namespace corvane::database
