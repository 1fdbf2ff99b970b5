// The hosted summary road: the transcript and the template choice go in one HTTPS request to the hosted
// service's edge function, which does the whole summary and answers Markdown. No chunking, no local prompt.
//
// Settings live in "hosted_summary.json" of the app-data folder (owner-only), read on every call with a strict
// reader: "base_url" (the backend project's address), "anon_key" (its anonymous key) and "summary_api_key" (the
// function's own key). A missing file or an empty value gives "Hosted summary service is not configured" and no
// request is sent.
//
// Errors are texts for the user (cancellation, time-out, connection, the service's own reason, an unreadable
// reply with a 200-character preview); the keys are replaced by "[redacted]" in all of them. Not retried.
// Concurrency: no shared mutable state; the exchange runs on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "shell/runtime.h"
#include "shell/task_handle.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::summary {

inline constexpr std::chrono::seconds HOSTED_REQUEST_TIMEOUT{120};
inline constexpr std::string_view HOSTED_SETTINGS_FILE = "hosted_summary.json";
inline constexpr std::string_view HOSTED_NOT_CONFIGURED = "Hosted summary service is not configured";

struct HostedSettings {
  std::string base_url;
  std::string anon_key;
  std::string summary_api_key;
};

// The settings in `app_data_dir`; HOSTED_NOT_CONFIGURED when the file is missing or a value is empty; a read or
// parse error otherwise.
util::Result<HostedSettings> load_hosted_settings(const std::filesystem::path& app_data_dir);

// The base URL without trailing "/" followed by "/functions/v1".
std::string get_edge_function_url(const HostedSettings& settings);
inline const std::string& get_hosted_anon_key(const HostedSettings& s) { return s.anon_key; }
inline const std::string& get_summary_generate_api_key(const HostedSettings& s) { return s.summary_api_key; }

struct HostedCall {
  std::shared_ptr<net::HttpClient> client;
  std::optional<shell::CancelToken> cancellation_token;
  std::string text;
  std::string meeting_id;
  std::string template_id;
  std::string custom_prompt;
  std::string language;
  std::optional<util::OrderedJson> template_content;  // a custom template's record; built-in ones send none
  std::filesystem::path app_data_dir;                 // where the settings are read
  std::chrono::milliseconds request_timeout = HOSTED_REQUEST_TIMEOUT;  // tests shorten it
};

// The Markdown text (possibly empty), or the error text. Keep `call` alive until the task has finished.
shell::Task<util::Result<std::string>> generate_hosted_summary(const HostedCall& call);

}  // namespace corvane::summary
