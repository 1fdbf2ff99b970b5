// The product-notification relay: the interface's "send_product_notification" reports a product event, with the
// summary model selected now and before, to the maker's hosted backend (an edge function). The command gathers a
// few facts about the installation, builds one JSON message and posts it in the background; it never waits for
// the post and never fails because of it (only its arguments can be refused).
//
// Consent: the message carries the user's e-mail address, a device id and the meeting count, so nothing is sent
// unless "product_notify.json" in the app-data folder holds complete settings ("base_url", "function" (one path
// segment), "anon_key", "api_key", "email"; none by default) and product analytics is on. The keys travel with
// every post, so "base_url" must be https (plain http only to a loopback address). The device id is a
// random UUID kept in the same file ("device_id"), written there on first use.
//
// The post: POST "{base_url without trailing /}/functions/v1/{function}" with "Content-Type", "apikey",
// "Authorization: Bearer …" (never logged) and "X-Summary-API-Key", 10 s for the whole request; 2xx is success,
// anything else or a transport failure is logged once, never retried, queued or stored.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::analytics {

inline constexpr std::string_view PRODUCT_NOTIFY_FILE = "product_notify.json";
inline constexpr std::chrono::seconds PRODUCT_NOTIFY_TIMEOUT{10};

struct ProductNotifySettings {
  std::string base_url;
  std::string function;
  std::string anon_key;
  std::string api_key;
  std::string email;  // may be empty: the message is then skipped with a warning
  std::string device_id;
};

// The settings of the app-data folder: none when the file is missing, unreadable or incomplete (a warning for
// the last two). A missing device id is drawn and stored; a failure to store it gives none.
std::optional<ProductNotifySettings> load_product_notify_settings(const std::filesystem::path& app_data_dir);

struct ProductNotifyArgs {
  std::string event_type;
  std::optional<std::string> selected_model;
  std::optional<bool> do_not_remember;
  std::optional<std::string> previous_model;
};

// The stored summary-model setting, when one is.
struct StoredModel {
  std::string provider;
  std::string model;
};

// The message's ten keys in order: "dev", "device_id", "do_not_remember", "email", "event_type",
// "local_model_name", "meetings_count", "os" ("linux"), "previous_model", "selected_model".
util::OrderedJson product_notify_message(const ProductNotifyArgs& args, const std::optional<StoredModel>& stored,
                                         std::optional<std::int64_t> meetings_count, std::string_view email,
                                         std::string_view device_id);

// "{base_url without trailing /}/functions/v1/{function}".
std::string product_notify_url(std::string_view base_url, std::string_view function);

struct ProductNotifyDeps {
  std::function<bool()> analytics_on;  // default: is_analytics_enabled
  std::chrono::milliseconds timeout = PRODUCT_NOTIFY_TIMEOUT;
};

std::vector<shell::CommandEntry> product_notify_commands(ProductNotifyDeps deps = {});

}  // namespace corvane::analytics
