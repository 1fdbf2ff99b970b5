/*
 * Decodes the save and test arguments from JSON, keeps the endpoint record through the settings
 * repository, and probes an endpoint with one chat request. The `from_json` hooks wrap readers
 * that return errors as values, so the same message can also travel as an exception. Save and read
 * turn the repository's result into an `ApiResponse` envelope, while the probe returns its own
 * record for `to_json` to render. Pool, sealer and limits come in as arguments, and each probe
 * creates its own client, so calls share nothing here.
 */
#include "api/custom_openai.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "api/api_response.h"
#include "api/http_exchange.h"
#include "util/json_fields.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::api {
namespace {

constexpr std::string_view kLogTarget = "corvane::api::api";
constexpr std::string_view kTestRecord = "struct TestCustomOpenAIConnectionRequest";

using database::SettingsRepository;

// Truncates to whole milliseconds: 1.9 ms gives 1. A negative span becomes 0, because casting it
// to the unsigned type would wrap to a huge latency.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Shared by the two exits that have no HTTP status to report: the client could not be created, or
// the exchange failed before the head. The text is redacted once, up front, so the log and the
// answer carry the same redacted wording.
TestConnectionResponse connection_failed(std::string_view transport_error, std::uint64_t latency_ms) {
  const std::string text = util::redact_urls_in_text(transport_error);
  CZ_ERROR("Connection test failed: {}", text);
  return {false, fmt::format("Connection failed: {}", text), latency_ms};
}

}  // namespace

util::Result<SaveCustomOpenAIConfigRequest> read_save_request(const util::OrderedJson& value) {
  // The request type adds no fields to the stored record, so it is built by moving the decoded
  // base part in.
  auto config = database::custom_openai_config_from_json(value, "SaveCustomOpenAIConfigRequest");
  if (!config) return util::fail(config.error());
  return SaveCustomOpenAIConfigRequest{std::move(*config)};
}

// One loop serves both accepted shapes: index i selects either element i of the array or the key
// `keys[i]`. The order of `keys` must therefore match the order of the struct's members, which are
// filled by position at the end. The first field that fails ends the read with its own error.
util::Result<TestCustomOpenAIConnectionRequest> read_test_request(const util::OrderedJson& value) {
  constexpr std::string_view keys[] = {"endpoint", "apiKey", "model"};
  // Checked before the loop so that `value[i]` stays inside the array. Two elements give "invalid
  // length 2, expected struct TestCustomOpenAIConnectionRequest with 3 elements".
  if (value.is_array() && value.size() != 3) {
    return util::fail(fmt::format("invalid length {}, expected {} with 3 elements", value.size(), kTestRecord));
  }
  if (!value.is_array()) {
    if (auto object = util::require_object(value, kTestRecord); !object) return util::fail(object.error());
  }
  std::string texts[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = value.is_array() ? util::read_string(value[i]) : util::field_string(value, keys[i]);
    if (!text) return util::fail(text.error());
    texts[i] = std::move(*text);
  }
  return TestCustomOpenAIConnectionRequest{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

// `out` is assigned only after a successful read, so a throw leaves it as it was.
void from_json(const util::OrderedJson& value, SaveCustomOpenAIConfigRequest& out) {
  auto read = read_save_request(value);
  if (!read) throw std::invalid_argument(read.error());
  out = std::move(*read);
}

void from_json(const util::OrderedJson& value, TestCustomOpenAIConnectionRequest& out) {
  auto read = read_test_request(value);
  if (!read) throw std::invalid_argument(read.error());
  out = std::move(*read);
}

util::OrderedJson to_json(const TestConnectionResponse& response) {
  util::OrderedJson out = util::OrderedJson::object();
  out["success"] = response.success;
  // The key is written in both cases, as null when there is no error, so the interface can rely on
  // its presence.
  out["error"] = response.error ? util::OrderedJson(*response.error) : util::OrderedJson(nullptr);
  out["latencyMs"] = response.latency_ms;
  return out;
}

util::OrderedJson save_custom_openai_config(const database::Pool& pool, const SaveCustomOpenAIConfigRequest& request,
                                            database::SecretSealer& sealer) {
  CZ_INFO("Saving Custom OpenAI configuration");
  const std::string stored = util::to_compact(database::to_json(request));
  if (auto saved = SettingsRepository::save_custom_openai_config(pool, stored, sealer); !saved) {
    CZ_ERROR("Failed to save Custom OpenAI configuration: {}", saved.error().text());
    return to_json(ApiResponse::failed(fmt::format("Failed to save configuration: {}", saved.error().text())));
  }
  CZ_INFO("Custom OpenAI configuration saved successfully");
  return to_json(ApiResponse::ok());
}

util::OrderedJson get_custom_openai_config(const database::Pool& pool, database::SecretSealer& sealer) {
  CZ_INFO("Getting Custom OpenAI configuration");
  auto config = SettingsRepository::get_custom_openai_config(pool, sealer);
  if (!config) {
    CZ_ERROR("Failed to get Custom OpenAI configuration: {}", config.error().text());
    return to_json(ApiResponse::failed(fmt::format("Failed to get configuration: {}", config.error().text())));
  }
  // Two levels are tested in turn: the outer one says whether the read worked, the inner one
  // whether a record exists. Having no record yet is a successful answer without data, not a
  // failure.
  if (!*config) {
    CZ_DEBUG("No Custom OpenAI configuration found");
    return to_json(ApiResponse::ok());
  }
  CZ_DEBUG("Custom OpenAI configuration found");
  return to_json(ApiResponse::ok(database::to_json(**config)));
}

// It carries the key: a redirect is the answer, never followed to another host.
net::HttpLimits connection_test_limits() {
  return net::HttpLimits{.total_timeout = std::chrono::seconds(10), .follow_redirects = false};
}

TestConnectionResponse test_custom_openai_connection(const TestCustomOpenAIConnectionRequest& request,
                                                     const net::HttpLimits& limits) {
  CZ_INFO("Testing Custom OpenAI connection to: {}", util::redact_url(request.endpoint));
  // Started before the client is created, so the reported latency includes client setup and
  // connecting, not just the server's reply time.
  const auto started = std::chrono::steady_clock::now();
  auto client = net::HttpClient::create(limits);
  if (!client) return connection_failed(client.error(), elapsed_ms(started, std::chrono::steady_clock::now()));

  // A view into `request.endpoint`, shortened without copying. Every trailing slash goes, so a
  // path ending in "/v1//" is posted to as "/v1/chat/completions".
  std::string_view base = request.endpoint;
  while (base.ends_with('/')) base.remove_suffix(1);
  util::OrderedJson body = util::OrderedJson::object();
  body["model"] = request.model;
  body["messages"] = util::OrderedJson::array({util::OrderedJson{{"role", "user"}, {"content", "test"}}});
  body["max_tokens"] = 5;

  net::HttpRequest post;
  post.method = net::HttpMethod::Post;
  post.url = std::string(base) + "/chat/completions";
  post.headers = {{"Authorization", "Bearer " + request.apiKey, true}, {"Content-Type", "application/json", false}};
  post.body = util::to_compact(body);
  // The predicate asks for the body only when the status is outside 2xx, where its text explains
  // the refusal. On success the exchange ends at the head, so a slow generated answer costs no
  // waiting.
  auto head = exchange_head_first(**client, std::move(post), [](long status) { return !is_success_status(status); });
  if (!head) return connection_failed(head.error().message, elapsed_ms(started, std::chrono::steady_clock::now()));

  // Measured to the head's arrival, not to now, so reading an error body is not counted: a status
  // after 120 ms with a body that ends at 900 ms reports 120.
  const std::uint64_t latency_ms = elapsed_ms(started, head->arrived);
  if (is_success_status(head->status)) {
    CZ_INFO("Connection test successful ({}ms)", latency_ms);
    return {true, std::nullopt, latency_ms};
  }
  // "Unknown error" stands in when the body could not be read; a body that was read but is empty
  // stays empty. The bytes are made valid UTF-8 first, since the text ends up in a JSON answer.
  const std::string text =
      head->body && *head->body ? util::redact_secrets(util::utf8_lossy(**head->body)) : std::string("Unknown error");
  CZ_WARN("Connection test failed: {} - {}", head->status_line, text);
  return {false, fmt::format("Server returned {}: {}", head->status_line, text), latency_ms};
}

}  // namespace corvane::api
