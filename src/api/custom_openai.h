// The custom OpenAI-compatible endpoint of the settings screen: the bodies of `api_save_custom_openai_config`,
// `api_get_custom_openai_config` and `api_test_custom_openai_connection` (their table entries are in
// api/connection_commands.h), and the records their "request" argument decodes into.
//
// The record is stored as JSON text in the `customOpenAIConfig` column of the `settings` row; the repository
// (database/settings_repository.h) seals its key (and an endpoint carrying credentials) at rest, so these bodies
// see and answer clear values and never log the key or the record. Every answer is an `ApiResponse`
// (api/api_response.h): a failure is carried inside it, never as a command error.
//
// The connection test posts one tiny chat request with a fresh client and reports whether a 2xx status came
// back and how long that took; its endpoint is logged only through URL redaction, and failure texts pass the URL
// and secret redaction before they are logged or answered.
//
// The save and read block on SQLite and the test on HTTP: the commands run them on the blocking pool. No state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "database/pool.h"
#include "database/secret_sealing.h"
#include "database/settings_repository.h"
#include "net/http_client.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::api {

// The save command's argument: the stored record's six fields, as received (nothing trimmed or checked). Read
// from an object (missing or null optional keys absent, unknown keys ignored) or an array of the six values.
struct SaveCustomOpenAIConfigRequest : database::CustomOpenAIConfig {};

// The connection test's argument: three required texts (empty allowed; a null `apiKey` is refused). Read from an
// object or an array of the three values in this order.
struct TestCustomOpenAIConnectionRequest {
  std::string endpoint;
  std::string apiKey;
  std::string model;
};

util::Result<SaveCustomOpenAIConfigRequest> read_save_request(const util::OrderedJson& value);
util::Result<TestCustomOpenAIConnectionRequest> read_test_request(const util::OrderedJson& value);
// The dispatcher's decoding hooks: they throw the readers' message (the dispatcher turns it into its
// invalid-argument text naming "request").
void from_json(const util::OrderedJson& value, SaveCustomOpenAIConfigRequest& out);
void from_json(const util::OrderedJson& value, TestCustomOpenAIConnectionRequest& out);

// The `data` of a connection test: {"success","error","latencyMs"}.
struct TestConnectionResponse {
  bool success = false;
  std::optional<std::string> error;
  std::uint64_t latency_ms = 0;
};
util::OrderedJson to_json(const TestConnectionResponse& response);

// The envelopes as compact-ready JSON. Save: data null, or "Failed to save configuration: {}". Read: the record
// (its key included) or null, or "Failed to get configuration: {}".
util::OrderedJson save_custom_openai_config(const database::Pool& pool, const SaveCustomOpenAIConfigRequest& request,
                                            database::SecretSealer& sealer = database::default_sealer());
util::OrderedJson get_custom_openai_config(const database::Pool& pool,
                                           database::SecretSealer& sealer = database::default_sealer());

// The test's client limits: the default connect limit and a 10 s limit on the whole exchange.
net::HttpLimits connection_test_limits();

// POSTs {"model","messages":[{"role":"user","content":"test"}],"max_tokens":5} to the endpoint without its
// trailing "/" followed by "/chat/completions", with "Authorization: Bearer <key>" (even for an empty key).
// Success is a 2xx status (the body is not read); "Connection failed: {}" when no status came, "Server returned
// {status line}: {body}" otherwise. `latency_ms` runs until the status arrived or the request failed.
TestConnectionResponse test_custom_openai_connection(const TestCustomOpenAIConnectionRequest& request,
                                                     const net::HttpLimits& limits = connection_test_limits());

}  // namespace corvane::api
