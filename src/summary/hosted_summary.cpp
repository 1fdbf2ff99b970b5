/*
 * Sends a transcript to the hosted summary service and turns the reply into markdown or an error
 * text for the caller. The settings file is read again on each call, so an edit takes effect on
 * the next summary and nothing is shared between calls. Control runs from the cancellation check
 * through settings, request and transport errors to the reply, and the first failure ends the run.
 * Transport messages and the service's own error text pass through `scrub_keys` before they are
 * returned.
 */
#include "summary/hosted_summary.h"

#include <fmt/format.h>

#include "config/config_files.h"
#include "net/provider_utils.h"
#include "summary/llm_client.h"
#include "util/json_fields.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::summary {
namespace {

constexpr std::string_view kLogTarget = "corvane::summary::hosted_summary";
constexpr std::size_t BODY_PREVIEW_CHARS = 200;

// The request carries both keys, so an echoed message could hold either one. Neither is empty
// here, since `load_hosted_settings` refuses empty values.
std::string scrub_keys(std::string text, const HostedSettings& settings) {
  return scrub_key(scrub_key(text, settings.anon_key), settings.summary_api_key);
}

struct HostedReply {
  bool success = false;
  std::optional<std::string> markdown;
  std::optional<std::string> error;
};

// Only `success` is required; a reply without `markdown` or `error` still parses, and the caller
// decides what the absence means.
util::Result<HostedReply> read_hosted_reply(std::string_view body) {
  auto doc = util::parse_strict(body);
  if (!doc) return util::fail(doc.error());
  if (auto ok = util::require_object(*doc, "struct HostedSummaryResponse"); !ok) return util::fail(ok.error());
  auto success = util::field_bool(*doc, "success");
  if (!success) return util::fail(success.error());
  auto markdown = util::optional_string(*doc, "markdown");
  if (!markdown) return util::fail(markdown.error());
  auto error = util::optional_string(*doc, "error");
  if (!error) return util::fail(error.error());
  return HostedReply{*success, std::move(*markdown), std::move(*error)};
}

}  // namespace

util::Result<HostedSettings> load_hosted_settings(const std::filesystem::path& app_data_dir) {
  auto doc = config::read_config_document(app_data_dir / HOSTED_SETTINGS_FILE, "hosted summary settings",
                                          config::ConfigParse::Strict);
  if (!doc) return util::fail(doc.error());
  // An empty optional means there is no document, which is reported as not configured rather than
  // as a read failure.
  if (!*doc) return util::fail(std::string(HOSTED_NOT_CONFIGURED));
  const auto& value = **doc;
  auto fail_parse = [](const std::string& e) { return util::fail("Failed to parse hosted summary settings: " + e); };
  if (auto ok = util::require_object(value, "struct HostedSettings"); !ok) return fail_parse(ok.error());
  HostedSettings settings;
  // Fields are checked in this order and the first problem is the one reported. A missing key
  // becomes "" and so ends as not configured, just like an explicit ""; a value that
  // `optional_string` rejects is a parse failure instead.
  for (auto [key, target] : {std::pair<std::string_view, std::string*>{"base_url", &settings.base_url},
                             {"anon_key", &settings.anon_key},
                             {"summary_api_key", &settings.summary_api_key}}) {
    auto text = util::optional_string(value, key);
    if (!text) return fail_parse(text.error());
    *target = text->value_or("");
    if (target->empty()) return util::fail(std::string(HOSTED_NOT_CONFIGURED));
  }
  // The keys and the transcript go to it: never in the clear over a network.
  if (!net::is_key_safe_url(settings.base_url)) {
    return util::fail(std::string("Hosted summary service base_url must be an https URL"));
  }
  return settings;
}

std::string get_edge_function_url(const HostedSettings& settings) {
  // The view trims without changing the settings. All trailing slashes go, so a base ending in
  // "//" still gets exactly one before "functions".
  std::string_view base = settings.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/functions/v1";
}

// The coroutine holds only a reference to `call`, so the caller must keep it alive until the task
// finishes.
shell::Task<util::Result<std::string>> generate_hosted_summary(const HostedCall& call) {
  // Checked before the settings are read, so a run that is already cancelled reports that and not
  // a configuration error. The token may be null, which skips this check.
  if (call.cancellation_token && call.cancellation_token->cancelled()) {
    co_return util::fail("Summary generation was cancelled");
  }
  auto settings = load_hosted_settings(call.app_data_dir);
  if (!settings) co_return util::fail(settings.error());
  const std::string url = get_edge_function_url(*settings) + "/generate-hosted-summary";
  CZ_INFO("[HostedSummary] Calling edge function for meeting {} with template {}", call.meeting_id,
          call.template_id);

  util::OrderedJson body{{"text", call.text},
                         {"meeting_id", call.meeting_id},
                         {"template_id", call.template_id},
                         {"custom_prompt", call.custom_prompt},
                         {"language", call.language}};
  // Without custom content the key is left out of the body altogether, not sent as null.
  if (call.template_content) {
    body["template_content"] = *call.template_content;
    CZ_INFO("[HostedSummary] Sending custom template content for '{}'", call.template_id);
  }
  net::HttpRequest request{.method = net::HttpMethod::Post,
                           .url = url,
                           .headers = {{"Content-Type", "application/json"},
                                       {"apikey", settings->anon_key, true},
                                       {"Authorization", "Bearer " + settings->anon_key, true},
                                       {"X-Summary-API-Key", settings->summary_api_key, true}}};
  request.body = util::to_compact(body);
  request.total_timeout = call.request_timeout;

  auto outcome = co_await send_until_cancelled(call.client, request, call.cancellation_token);
  if (!outcome) {
    const net::HttpError& error = outcome.error();
    // Handled ahead of the log line, so a cancelled run is not logged as an error and gives the
    // same text as the check at the top.
    if (error.kind == net::HttpError::Kind::Cancelled) co_return util::fail("Summary generation was cancelled");
    const std::string text = scrub_keys(error.message, *settings);
    CZ_ERROR("[HostedSummary] Request failed: {}", text);
    if (error.is_timeout()) co_return util::fail("Hosted summary request timed out after 120 seconds");
    if (error.is_connect()) {
      co_return util::fail("Could not connect to hosted summary service. Please check your internet connection.");
    }
    co_return util::fail(sanitize_request_error(text));
  }

  const net::HttpResponse& response = *outcome;
  // The body is parsed before the status is looked at, so a failed status can still deliver the
  // service's own error text. The cost is that a non-JSON error page ends as a parse failure.
  auto reply = read_hosted_reply(response.body);
  if (!reply) {
    // Invalid bytes are replaced first, so the cut works on valid UTF-8.
    const std::string preview(util::utf8_cut(util::utf8_lossy(response.body), BODY_PREVIEW_CHARS));
    co_return util::fail(scrub_keys(
        fmt::format("Failed to parse hosted summary response: {} (body: {})", reply.error(), preview), *settings));
  }
  // Both signs of success are needed: status 200 with `success` false falls through to the error
  // texts below.
  if (response.status >= 200 && response.status <= 299 && reply->success) {
    // Only an absent field fails here; an empty markdown string is returned as the summary.
    if (!reply->markdown) co_return util::fail("Hosted summary response missing markdown field");
    CZ_INFO("[HostedSummary] Summary received ({} characters)", util::utf8_scalar_count(*reply->markdown));
    co_return std::move(*reply->markdown);
  }
  if (reply->error) co_return util::fail(scrub_keys(*reply->error, *settings));
  co_return util::fail(fmt::format("Hosted summary failed with status {}", response.status_line()));
}

}  // namespace corvane::summary
