/*
 * Saves and reads the provider, model and key settings for transcription and for summaries. Writes
 * that touch several columns go through `in_transaction`, whose statements report failures through
 * `logged`, so database errors are logged and returned as display text. A transcription save spans
 * two places, the database row and the store file, and therefore keeps the earlier row to put back
 * if the file fails. The read bodies query the repository directly, and the transcription key
 * falls back to the store. A sealer is passed down to the calls that handle stored keys.
 */
#include "api/settings.h"

#include <fmt/format.h>

#include "api/optional_json.h"
#include "database/settings_repository.h"
#include "database/sqlite.h"
#include "database/transcript_config.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::api {
namespace {

constexpr std::string_view kLogTarget = "corvane::api::api";

using database::DbStatus;
using database::SettingsRepository;

util::OrderedJson success(std::string_view message) {
  util::OrderedJson out = util::OrderedJson::object();
  out["status"] = "success";
  out["message"] = message;
  return out;
}

// The endpoint as a log line shows it: Some("<redacted URL>") or None.
std::string endpoint_for_log(const std::optional<std::string>& endpoint) {
  // An endpoint is typed in by the user and a URL can carry credentials, so only the redacted form
  // goes into a log line.
  return endpoint ? fmt::format("Some(\"{}\")", util::redact_url(*endpoint)) : std::string("None");
}

// Runs `statements(connection)` in one immediate transaction and commits it; any failure rolls everything back.
// The error is the display text of the failing step, logged with `what` by the caller's statements themselves
// (the begin and commit failures are logged here with `what`).
template <class F>
util::Status in_transaction(const database::Pool& pool, std::string_view what, F&& statements) {
  // The lease is declared before the transaction and so is destroyed after it: the connection is
  // still held when an unfinished transaction is ended.
  auto lease = pool.acquire();
  if (!lease) {
    CZ_ERROR("{}: {}", what, lease.error().text());
    return util::fail(lease.error().text());
  }
  // Immediate mode takes SQLite's write lock at the start, not at the first write. A row read
  // inside `statements` therefore cannot be changed by another writer before the statements that
  // follow it.
  auto tx = database::Transaction::begin(lease->get(), database::Transaction::Mode::Immediate);
  if (!tx) {
    CZ_ERROR("{}: {}", what, tx.error().text());
    return util::fail(tx.error().text());
  }
  // Returning here leaves the transaction uncommitted, which is what discards the statements that
  // had already run. The callback must not commit by itself.
  if (auto done = statements(lease->get()); !done) return done;
  if (auto committed = tx->commit(); !committed) {
    CZ_ERROR("{}: {}", what, committed.error().text());
    return util::fail(committed.error().text());
  }
  return util::ok();
}

// A failed statement's text, logged as "<what>: <text>".
util::Status logged(DbStatus status, std::string_view what) {
  // Turns the database's status into the plain text status used by the bodies, so a statement can
  // be run, logged and returned in one expression.
  if (status) return util::ok();
  CZ_ERROR("{}: {}", what, status.error().text());
  return util::fail(status.error().text());
}

}  // namespace

// ---- transcription settings -----------------------------------------------------------------------------------

util::Result<util::OrderedJson> save_transcript_config(const database::Pool& pool, shell::KvStores& stores,
                                                       const TranscriptConfigSave& save,
                                                       database::SecretSealer& sealer) {
  CZ_INFO("api_save_transcript_config called (native) for provider '{}'", save.provider);
  // Declared outside the callback because it must outlive the first transaction: the undo step
  // further down writes it back.
  SettingsRepository::TranscriptSettingsRow before;
  auto rows = in_transaction(pool, "Failed to save transcript config", [&](database::Connection& db) -> util::Status {
    // The old row is read in the same transaction as the writes, so `before` is exactly the state
    // this save replaces. If it cannot be read, the save stops, since it could not be undone.
    auto stored_row = SettingsRepository::transcript_settings_row(db);
    // The read returns a value or an error, while `logged` takes a bare status, so the error is
    // wrapped again to fit.
    if (!stored_row) return logged(std::unexpected(stored_row.error()), "Failed to read transcript config");
    before = std::move(*stored_row);
    if (auto s = logged(SettingsRepository::save_transcript_config(db, save.provider, save.model),
                        "Failed to save transcript config");
        !s) {
      return s;
    }
    // Having no key and having an empty key are different requests. With none, only provider and
    // model are written; "" goes on to the clearing call at the end; other text is saved as the
    // new key.
    if (!save.api_key) return util::ok();
    if (!save.api_key->empty()) {
      CZ_INFO("API key provided, saving for transcript provider...");
      // A failure here is returned from the callback, so the provider and model written just
      // before are discarded with it.
      return logged(SettingsRepository::save_transcript_api_key(db, save.provider, *save.api_key, sealer),
                    "Failed to save transcript API key");
    }
    CZ_INFO("API key explicitly cleared, removing for transcript provider...");
    return logged(SettingsRepository::clear_transcript_api_key(db, save.provider),
                  "Failed to clear transcript API key");
  });
  // The store file has not been touched at this point, and the transaction has discarded its own
  // work, so nothing needs to be taken back.
  if (!rows) return util::fail(rows.error());
  // The store writer logs its own failures. The rows committed first; a failed store takes them back, so a save
  // that answers an error has changed nothing.
  if (auto stored = database::write_transcript_store_fields(stores, save.provider, save.api_key, save.base_url,
                                                            save.sample_rate, save.emit_interim_results, sealer);
      !stored) {
    // The first transaction is already committed and can no longer be rolled back, so undoing it
    // takes another one that writes the old row. If the save changed the model from "a" to "b",
    // this sets it to "a" again.
    auto undone = in_transaction(pool, "Failed to take back the transcript config", [&](database::Connection& db) {
      return logged(SettingsRepository::restore_transcript_settings_row(db, before),
                    "Failed to take back the transcript config");
    });
    // Both texts are joined because the caller has to learn two things: why the save failed, and
    // that the row now holds the new settings while the store write did not succeed.
    if (!undone) return util::fail(stored.error() + "; the settings saved before it stay: " + undone.error());
    return util::fail(stored.error());
  }
  CZ_INFO("Successfully saved transcript configuration.");
  return success("Transcript configuration saved successfully");
}

util::Result<util::OrderedJson> get_transcript_config(const database::Pool& pool, shell::KvStores& stores,
                                                      database::SecretSealer& sealer) {
  auto config = database::api_get_transcript_config(pool, stores, sealer);
  if (!config) return util::fail(config.error());
  return to_json(*config);
}

util::Result<std::string> get_transcript_api_key(const database::Pool& pool, shell::KvStores& stores,
                                                 const std::string& provider, database::SecretSealer& sealer) {
  CZ_INFO("api_get_transcript_api_key called (native) for provider '{}'", provider);
  auto stored = SettingsRepository::get_transcript_api_key(pool, provider, sealer);
  // `stored` has three outcomes: a failed lookup, no key in the column, and a key. Only the first
  // is an error; the second leads on to the store.
  if (!stored) {
    CZ_ERROR("Failed to get transcript API key for provider '{}': {}", provider, stored.error().text());
    return util::fail(stored.error().text());
  }
  // This tests whether the optional holds a value, not whether the text is non-empty. A stored ""
  // is therefore returned here, and an older key in the store does not reappear.
  if (*stored) {
    CZ_INFO("Successfully retrieved transcript API key for provider '{}' from SQLite.", provider);
    return std::move(**stored);
  }
  // The store is read only when the column gave nothing. Missing store fields, or fields without a
  // key for this provider, fall through to the empty answer and are not errors.
  if (auto fields = database::read_transcript_store_fields(stores, sealer)) {
    if (auto key = fields->api_key(provider)) {
      CZ_INFO("Retrieved transcript API key for provider '{}' from store.", provider);
      return std::move(*key);
    }
  }
  return std::string();
}

// ---- summary model settings -----------------------------------------------------------------------------------

util::OrderedJson to_json(const ModelConfig& config) {
  util::OrderedJson out = util::OrderedJson::object();
  out["provider"] = config.provider;
  out["model"] = config.model;
  out["whisperModel"] = config.whisper_model;
  out["apiKey"] = or_null(config.api_key);
  out["ollamaEndpoint"] = or_null(config.ollama_endpoint);
  out["customOpenAIEndpoint"] = or_null(config.custom_openai_endpoint);
  out["customOpenAIModel"] = or_null(config.custom_openai_model);
  return out;
}

util::Result<util::OrderedJson> save_model_config(const database::Pool& pool, const ModelConfigSave& save,
                                                  const HelperHandover& handover, database::SecretSealer& sealer) {
  CZ_INFO("api_save_model_config called (native): provider='{}', model='{}', whisperModel='{}', ollamaEndpoint={}",
          save.provider, save.model, save.whisper_model, endpoint_for_log(save.ollama_endpoint));
  // Trimming serves only this test: a model of "  " is refused, while " m1 " passes and is saved
  // with its spaces. The check runs before a connection is taken, so a refusal touches no row.
  if (util::utf8_trim(save.model).empty() && save.provider != "custom-openai") {
    CZ_ERROR("Validation failed: Cannot save config with empty model for provider: {}", save.provider);
    return util::fail(
        fmt::format("Model cannot be empty for provider '{}'. Please select a model before saving.", save.provider));
  }
  auto rows = in_transaction(pool, "Failed to save model config to database", [&](database::Connection& db) {
    if (auto s = logged(SettingsRepository::save_model_config(db, save.provider, save.model, save.whisper_model,
                                                              save.ollama_endpoint, sealer),
                        "Failed to save model config to database");
        !s) {
      return s;
    }
    // An empty key means "leave the stored key alone" here, unlike in the transcription save,
    // where it clears the key. Removing a summary key is the job of `delete_api_key`.
    if (!save.api_key || save.api_key->empty() || save.provider == "custom-openai") return util::ok();
    CZ_INFO("API key provided, saving...");
    return logged(SettingsRepository::save_api_key(db, save.provider, *save.api_key, sealer),
                  "Failed to save API key");
  });
  if (!rows) return util::fail(rows.error());
  // Runs after the commit, so a refused or failed save does not stop a running helper. The test is
  // needed because calling an empty `std::function` throws.
  if (handover) handover();
  CZ_INFO("Successfully saved model configuration to database");
  return success("Model configuration saved successfully");
}

util::Result<std::optional<ModelConfig>> get_model_config(const database::Pool& pool,
                                                          database::SecretSealer& sealer) {
  CZ_INFO("api_get_model_config called (native)");
  auto row = SettingsRepository::get_model_config(pool, sealer);
  if (!row) {
    CZ_ERROR("Failed to get model config from database: {}", row.error().text());
    return util::fail(row.error().text());
  }
  // An absent row is a successful answer without a value, so the caller can tell "nothing saved
  // yet" from a database failure.
  if (!*row) {
    CZ_WARN("No model config found in database - database may be empty or settings table not initialized");
    return std::optional<ModelConfig>();
  }
  const database::Setting& s = **row;
  CZ_INFO("Found model config in database: provider={}, model={}, whisperModel={}, ollamaEndpoint={}", s.provider,
          s.model, s.whisperModel, endpoint_for_log(s.ollamaEndpoint));
  // The key is looked up for the provider named in the row just read. A failure fails the whole
  // answer, so the interface does not mistake an unreadable key for a missing one.
  auto key = SettingsRepository::get_api_key(pool, s.provider, sealer);
  if (!key) {
    CZ_ERROR("Failed to get API key for provider {}: {}", s.provider, key.error().text());
    return util::fail(key.error().text());
  }
  CZ_INFO("Successfully retrieved model config and API key.");
  // The key is moved because it is not needed again. The row's fields are copied, since `s` is a
  // const reference into `row` and its custom record is still read below.
  ModelConfig config{.provider = s.provider,
                     .model = s.model,
                     .whisper_model = s.whisperModel,
                     .api_key = std::move(*key),
                     .ollama_endpoint = s.ollamaEndpoint};
  // A damaged custom record only matters to the custom provider, whose key lookup above has failed on it.
  if (s.customOpenAIConfig) {
    // The custom fields are filled whichever provider is selected, so a stored custom endpoint is
    // still reported while another provider is in use. A record that does not parse leaves both
    // fields empty.
    if (auto custom = database::parse_custom_openai_config(*s.customOpenAIConfig)) {
      config.custom_openai_endpoint = std::move(custom->endpoint);
      config.custom_openai_model = std::move(custom->model);
    }
  }
  return std::optional<ModelConfig>(std::move(config));
}

util::Result<std::string> get_api_key(const database::Pool& pool, const std::string& provider,
                                      database::SecretSealer& sealer) {
  CZ_INFO("api_get_api_key called (native) for provider '{}'", provider);
  auto key = SettingsRepository::get_api_key(pool, provider, sealer);
  if (!key) {
    CZ_ERROR("Failed to get API key for provider '{}': {}", provider, key.error().text());
    return util::fail(key.error().text());
  }
  CZ_INFO("Successfully retrieved API key for provider '{}'.", provider);
  // No key and an empty key both become "", so this answer cannot tell them apart.
  // `get_model_config` keeps the difference by answering null for no key.
  return key->value_or(std::string());
}

util::Status delete_api_key(const database::Pool& pool, const std::string& provider) {
  CZ_INFO("log_api_delete_api_key called (native) for provider '{}'", provider);
  // The repository takes the pool itself here, so this body opens no transaction through
  // `in_transaction` and logs a failure on its own.
  auto deleted = SettingsRepository::delete_api_key(pool, provider);
  if (!deleted) {
    CZ_ERROR("Failed to delete API key for provider '{}': {}", provider, deleted.error().text());
    return util::fail(deleted.error().text());
  }
  CZ_INFO("Successfully deleted API key for provider '{}'.", provider);
  return util::ok();
}

}  // namespace corvane::api
