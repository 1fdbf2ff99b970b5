#include "api/backend_client.h"

#include <fmt/format.h>

#include <utility>

#include "api/http_exchange.h"
#include "api/optional_json.h"
#include "util/json_fields.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::api {
namespace {

constexpr std::string_view kLogTarget = "corvane::api::api";

std::optional<net::HttpMethod> method_of(std::string_view name) {
  for (auto method : {net::HttpMethod::Get, net::HttpMethod::Put, net::HttpMethod::Post, net::HttpMethod::Delete}) {
    if (util::ascii_iequals(name, net::method_name(method))) return method;
  }
  return std::nullopt;
}

net::HttpHeader bearer(const std::string& token) { return {"Authorization", "Bearer " + token, true}; }

util::Result<std::string> logged_failure(std::string text) {
  CZ_ERROR("{}", util::redact_secrets(text));
  return util::fail(std::move(text));
}

// The request steps that the JSON answer and the profile read share: the 2xx body as text.
util::Result<std::string> backend_body(const BackendTarget& target, std::string_view endpoint, std::string_view method,
                                       const std::optional<std::string>& body,
                                       const std::optional<std::string>& bearer_token,
                                       const std::map<std::string, std::string>& extra_headers) {
  auto client = net::HttpClient::create(target.limits);
  const std::string url = get_server_address(target) + std::string(endpoint);
  CZ_INFO("Making {} request to: {}", method, util::redact_url(url));
  const auto verb = method_of(method);
  if (!verb) return util::fail(fmt::format("Unsupported HTTP method: {}", method));

  net::HttpRequest request;
  request.method = *verb;
  request.url = url;
  if (bearer_token) {
    CZ_INFO("Adding authorization header");
    request.headers.push_back(bearer(*bearer_token));
  } else {
    CZ_WARN("No auth token provided, making unauthenticated request");
  }
  request.headers.push_back({"Content-Type", "application/json", false});
  for (const auto& [name, value] : extra_headers) request.headers.push_back({name, value, false});
  request.body = body;
  if (!client) return logged_failure(fmt::format("Request failed: {}", client.error()));

  auto head = exchange_head_first(**client, std::move(request), [](long) { return true; });
  if (!head) return logged_failure(fmt::format("Request failed: {}", util::redact_urls_in_text(head.error().message)));
  CZ_INFO("Response status: {}", head->status_line);
  auto& read = *head->body;
  if (!is_success_status(head->status)) {
    const std::string text = read ? util::utf8_lossy(*read) : std::string("Unknown error");
    return logged_failure(fmt::format("HTTP {}: {}", head->status_line, text));
  }
  if (!read) return logged_failure(fmt::format("Failed to read response: {}", read.error()));
  std::string text = util::utf8_lossy(*read);
  CZ_INFO("Response body: {} chars", util::utf8_scalar_count(text));
  return text;
}

// The status line of GET `url`, the body never read.
util::Result<std::string> docs_status(const BackendTarget& target, const std::string& url,
                                      const std::optional<std::string>& auth_token) {
  auto client = net::HttpClient::create(target.limits);
  if (!client) return util::fail(client.error());
  net::HttpRequest request;
  request.url = url;
  if (auth_token) request.headers.push_back(bearer(*auth_token));
  auto head = exchange_head_first(**client, std::move(request), [](long) { return false; });
  if (!head) return util::fail(util::redact_urls_in_text(head.error().message));
  return head->status_line;
}

}  // namespace

std::string get_server_address(const BackendTarget& target) {
  CZ_INFO("Using hardcoded server URL: {}", target.base_url);
  return target.base_url;
}

util::Result<util::OrderedJson> make_api_request(const BackendTarget& target, std::string_view endpoint,
                                                 std::string_view method, const std::optional<std::string>& body,
                                                 const std::optional<std::string>& bearer_token,
                                                 const std::map<std::string, std::string>& extra_headers) {
  auto text = backend_body(target, endpoint, method, body, bearer_token, extra_headers);
  if (!text) return util::fail(text.error());
  auto json = util::parse_strict(*text);
  if (!json) return util::fail(logged_failure(fmt::format("Failed to parse JSON: {}", json.error())).error());
  return std::move(*json);
}

util::Result<Profile> parse_profile(std::string_view text) {
  auto json = util::parse_strict(text);
  if (!json) return util::fail(json.error());
  if (auto object = util::require_object(*json, "struct Profile"); !object) return util::fail(object.error());
  Profile p;
  auto required = [&](std::string_view key, std::string& out) -> util::Status {
    auto v = util::field_string(*json, key);
    if (!v) return util::fail(v.error());
    out = std::move(*v);
    return {};
  };
  auto optional = [&](std::string_view key, std::optional<std::string>& out) -> util::Status {
    auto v = util::optional_string(*json, key);
    if (!v) return util::fail(v.error());
    out = std::move(*v);
    return {};
  };
  for (auto step : {required("id", p.id), optional("name", p.name), required("email", p.email),
                    optional("company", p.company), optional("position", p.position),
                    required("created_at", p.created_at), required("updated_at", p.updated_at)}) {
    if (!step) return util::fail(step.error());
  }
  return p;
}

util::OrderedJson to_json(const Profile& profile) {
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = profile.id;
  out["name"] = or_null(profile.name);
  out["email"] = profile.email;
  out["company"] = or_null(profile.company);
  out["position"] = or_null(profile.position);
  out["created_at"] = profile.created_at;
  out["updated_at"] = profile.updated_at;
  return out;
}

util::OrderedJson to_json(const ProfileRequest& request) { return util::OrderedJson{{"email", request.email}}; }

util::OrderedJson to_json(const SaveProfileRequest& request) { return util::OrderedJson{{"email", request.email}}; }

util::OrderedJson to_json(const UpdateProfileRequest& request) {
  util::OrderedJson out = util::OrderedJson::object();
  out["email"] = request.email;
  out["company"] = request.company;
  out["position"] = request.position;
  return out;
}

util::Result<Profile> get_profile(const BackendTarget& target, const ProfileRequest& request,
                                  const std::optional<std::string>& auth_token) {
  CZ_INFO("api_get_profile called, auth_token: {}", auth_token.has_value());
  auto text = backend_body(target, "/get-profile", "POST", util::to_compact(to_json(request)), auth_token, {});
  if (!text) return util::fail(text.error());
  auto profile = parse_profile(*text);
  if (!profile) return util::fail(logged_failure(fmt::format("Failed to parse JSON: {}", profile.error())).error());
  return profile;
}

util::Result<util::OrderedJson> save_profile(const BackendTarget& target, const SaveProfileRequest& request,
                                             const std::optional<std::string>& auth_token) {
  CZ_INFO("api_save_profile called, auth_token: {}", auth_token.has_value());
  return make_api_request(target, "/save-profile", "POST", util::to_compact(to_json(request)), auth_token);
}

util::Result<util::OrderedJson> update_profile(const BackendTarget& target, const UpdateProfileRequest& request,
                                               const std::optional<std::string>& auth_token) {
  CZ_INFO("api_update_profile called, auth_token: {}", auth_token.has_value());
  return make_api_request(target, "/update-profile", "POST", util::to_compact(to_json(request)), auth_token);
}

util::Result<std::string> test_backend_connection(const BackendTarget& target,
                                                  const std::optional<std::string>& auth_token) {
  CZ_DEBUG("Testing backend connection...");
  const std::string base = get_server_address(target);
  CZ_DEBUG("Testing connection to: {}", util::redact_url(base));
  auto status = docs_status(target, fmt::format("{}/docs", base), auth_token);
  if (!status) {
    std::string error = fmt::format("Failed to connect to backend: {}", status.error());
    CZ_DEBUG("{}", error);
    return util::fail(std::move(error));
  }
  CZ_DEBUG("Backend responded with status: {}", *status);
  return fmt::format("Backend is reachable. Status: {}", *status);
}

util::Result<std::string> debug_backend_connection(const BackendTarget& target) {
  CZ_DEBUG("=== DEBUG: Testing backend connection ===");
  const std::string base = get_server_address(target);
  CZ_DEBUG("Server URL from store: {}", base);
  const std::string url = fmt::format("{}/docs", base);
  CZ_DEBUG("Testing connection to: {}", util::redact_url(url));
  auto status = docs_status(target, url, std::nullopt);
  if (!status) {
    std::string error = fmt::format("Backend connection failed: {}", status.error());
    CZ_ERROR("{}", error);
    return util::fail(std::move(error));
  }
  CZ_DEBUG("Backend responded with status: {}", *status);
  return fmt::format("Backend connection successful! Status: {}, URL: {}", *status, base);
}

}  // namespace corvane::api
