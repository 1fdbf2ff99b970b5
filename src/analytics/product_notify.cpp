/*
 * Turns one interface command into a JSON POST, using two background jobs. The first checks the
 * analytics switch, loads the settings file, reads the database and builds the message; the
 * second, detached, sends it. A gate that fails ends the first job early, so the second starts
 * only with complete settings, an e-mail address and a finished message. The two share no state:
 * the sending job owns copies of its URL, body and keys.
 */
#include "analytics/product_notify.h"

#include <memory>
#include <utility>

#include "analytics/commands.h"
#include "database/app_state.h"
#include "database/settings_repository.h"
#include "net/http_client.h"
#include "net/provider_utils.h"
#include "util/bounded_read.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace corvane::analytics {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::notifications::product_notify";
using util::OrderedJson;

// A text field of the settings object; none when absent, not a string or blank.
std::optional<std::string> text_field(const OrderedJson& json, std::string_view key) {
  auto found = json.find(std::string(key));
  if (found == json.end() || !found->is_string()) return std::nullopt;
  // Trimming comes before the empty test, so a value of blanks counts as absent, and callers get
  // the trimmed text: " abc " in the file is used as "abc".
  std::string value(util::utf8_trim(found->get<std::string>()));
  if (value.empty()) return std::nullopt;
  return value;
}

// One path segment of letters, digits, '-' and '_': the function name cannot reach another path or a query.
bool plain_segment(std::string_view text) {
  // The loop below would let an empty name through, as it has no character to refuse.
  if (text.empty()) return false;
  for (char c : text) {
    // The ranges are spelled out so the result does not depend on a locale. "notify-v2" passes;
    // "a/b", "a?x=1" and any non-ASCII byte fail.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}


// The stored summary-model setting and the meeting count; a missing database or a failed read gives none.
std::pair<std::optional<StoredModel>, std::optional<std::int64_t>> read_database(shell::Shell& shell) {
  auto state = shell.state().try_get<database::AppState>();
  if (!state) return {std::nullopt, std::nullopt};
  const auto& pool = state->database_manager.pool();
  std::optional<StoredModel> stored;
  // Two tests, since a read can fail or can succeed and find nothing stored. Either way `stored`
  // stays empty and the count below is still tried.
  if (auto setting = database::SettingsRepository::get_model_config(pool); setting && *setting) {
    stored = StoredModel{(*setting)->provider, (*setting)->model};
  }
  std::optional<std::int64_t> count;
  if (auto lease = pool.acquire()) {
    auto row = (*lease)->query_optional<std::int64_t>("SELECT COUNT(*) FROM meetings", {},
                                                      [](database::Statement& r) { return r.get_int64(0); });
    // The outer test is for a failed query, the inner one for a missing row, hence the double
    // dereference.
    if (row && *row) count = **row;
  }
  return {stored, count};
}

// Runs detached, so the log is the one place where its outcome shows.
void post(std::string url, std::string event_type, std::string body, std::string anon_key, std::string api_key,
          std::chrono::milliseconds timeout) {
  // The event type is the caller's text. Written as a JSON string, a line break in it appears as
  // \n and cannot start a log line of its own.
  CZ_INFO("[ProductNotify] Sending {} notification", util::to_compact(OrderedJson(event_type)));
  net::HttpLimits limits;
  limits.total_timeout = timeout;
  // Connecting may not take longer than the whole request: with a timeout of 10 s, a longer
  // connect limit is lowered to 10 s and a shorter one is kept.
  limits.connect_timeout = std::min(limits.connect_timeout, timeout);
  auto client = net::HttpClient::create(limits);
  if (!client) {
    CZ_ERROR("[ProductNotify] Failed to send notification: {}", client.error());
    return;
  }
  net::HttpRequest request;
  request.method = net::HttpMethod::Post;
  request.url = std::move(url);
  // `anon_key` goes into two headers and is therefore copied; `api_key` is needed once and can be
  // moved.
  request.headers = {{"Content-Type", "application/json"},
                     {"apikey", anon_key, true},
                     {"Authorization", "Bearer " + anon_key, true},
                     {"X-Summary-API-Key", std::move(api_key), true}};
  request.body = std::move(body);
  auto answer = (*client)->send(request);
  if (!answer) {
    CZ_ERROR("[ProductNotify] Failed to send notification: {}", util::redact_paths_in_text(answer.error().message));
  } else if (answer->status < 200 || answer->status > 299) {
    CZ_ERROR("[ProductNotify] Edge function returned status: {}", answer->status_line());
  } else {
    CZ_INFO("[ProductNotify] Notification sent successfully");
  }
}

}  // namespace

// The required fields are checked before a device id is drawn, so an incomplete file is never
// rewritten.
std::optional<ProductNotifySettings> load_product_notify_settings(const fs::path& app_data_dir) {
  const fs::path path = app_data_dir / PRODUCT_NOTIFY_FILE;
  auto text = util::read_bounded_regular_file(path);
  if (!text) {
    CZ_WARN("[ProductNotify] Could not read {}: {}", PRODUCT_NOTIFY_FILE, text.error());
    return std::nullopt;
  }
  // An absent file is the normal unconfigured state, so it gives none without a warning.
  if (!*text) return std::nullopt;
  auto json = util::parse_strict(**text);
  if (!json || !json->is_object()) {
    CZ_WARN("[ProductNotify] {} is not a settings object; notifications stay off", PRODUCT_NOTIFY_FILE);
    return std::nullopt;
  }
  ProductNotifySettings settings;
  auto base = text_field(*json, "base_url");
  auto function = text_field(*json, "function");
  auto anon = text_field(*json, "anon_key");
  auto key = text_field(*json, "api_key");
  // The tests run left to right, so the dereferences are reached only once all four fields hold a
  // value.
  if (!base || !function || !anon || !key || !net::is_key_safe_url(*base) || !plain_segment(*function)) {
    CZ_WARN("[ProductNotify] {} is incomplete; notifications stay off", PRODUCT_NOTIFY_FILE);
    return std::nullopt;
  }
  settings.base_url = *base;
  settings.function = *function;
  settings.anon_key = *anon;
  settings.api_key = *key;
  // Not among the required fields: settings without an address still load and still get a device
  // id; the command stops later.
  settings.email = text_field(*json, "email").value_or("");
  if (auto device = text_field(*json, "device_id")) {
    settings.device_id = *device;
  } else {
    // The id is added to the parsed object and the whole object is written back, so the file's
    // other keys survive.
    settings.device_id = util::random_uuid_v4();
    (*json)["device_id"] = settings.device_id;
    auto written = util::durable_atomic_write(path, util::unique_temp_name(PRODUCT_NOTIFY_FILE), util::to_pretty(*json));
    // An id that could not be stored is not used: the next load would draw another, and the same
    // installation would appear as a new device.
    if (!written) {
      CZ_WARN("[ProductNotify] Could not store the device id: {}", written.error());
      return std::nullopt;
    }
  }
  return settings;
}

OrderedJson product_notify_message(const ProductNotifyArgs& args, const std::optional<StoredModel>& stored,
                                   std::optional<std::int64_t> meetings_count, std::string_view email,
                                   std::string_view device_id) {
  OrderedJson local_model_name = nullptr;
  // An absent selection compares unequal to "local" and leaves null. With "p"/"m" stored, "local"
  // gives "m", while another selection gives null.
  if (args.selected_model == "local" && stored) local_model_name = stored->model;
  OrderedJson previous_model = nullptr;
  // "local" does not say which model it was, so it falls back to the stored setting like an absent
  // value: with "p"/"m" stored the result is "p/m". With nothing stored it stays null.
  if (args.previous_model && *args.previous_model != "local") {
    previous_model = *args.previous_model;
  } else if (stored) {
    previous_model = stored->provider + "/" + stored->model;
  }
  // Absent values are written as null, not left out, so the message has the same keys each time.
  // The order of these assignments is the order in the body.
  OrderedJson message = OrderedJson::object();
  message["dev"] = false;
  message["device_id"] = std::string(device_id);
  message["do_not_remember"] = args.do_not_remember ? OrderedJson(*args.do_not_remember) : OrderedJson(nullptr);
  message["email"] = std::string(email);
  message["event_type"] = args.event_type;
  message["local_model_name"] = std::move(local_model_name);
  message["meetings_count"] = meetings_count ? OrderedJson(*meetings_count) : OrderedJson(nullptr);
  message["os"] = "linux";
  message["previous_model"] = std::move(previous_model);
  message["selected_model"] = args.selected_model ? OrderedJson(*args.selected_model) : OrderedJson(nullptr);
  return message;
}

std::string product_notify_url(std::string_view base_url, std::string_view function) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/functions/v1/" + std::string(function);
}

std::vector<shell::CommandEntry> product_notify_commands(ProductNotifyDeps deps) {
  // Must be filled in before the handler below copies `deps`.
  if (!deps.analytics_on) deps.analytics_on = is_analytics_enabled;
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "send_product_notification", shell::CommandMode::Task, 30,
      [deps](std::reference_wrapper<shell::Shell> app, std::string event_type, std::optional<std::string> selected,
             std::optional<bool> do_not_remember, std::optional<std::string> previous) {
        ProductNotifyArgs args{std::move(event_type), std::move(selected), do_not_remember, std::move(previous)};
        shell::Shell& shell = app.get();
        // The job owns its arguments but holds the shell by reference, so the shell must outlive
        // it.
        auto work = [&shell, deps, args = std::move(args)] {
          // Asked when the job runs and ahead of the settings: while analytics is off, no file or
          // database is read and no device id is drawn.
          if (!deps.analytics_on()) {
            CZ_DEBUG("[ProductNotify] Product analytics is off, skipping notification");
            return;
          }
          auto folder = shell.app_data_dir();
          if (!folder) return;
          auto settings = load_product_notify_settings(*folder);
          if (!settings) {
            CZ_DEBUG("[ProductNotify] Not configured, skipping notification");
            return;
          }
          auto [stored, count] = read_database(shell);
          if (settings->email.empty()) {
            CZ_WARN("[ProductNotify] No email available, skipping notification");
            return;
          }
          const auto message = product_notify_message(args, stored, count, settings->email, settings->device_id);
          // The captures are copies because `settings` and `message` end with this job, possibly
          // before the post starts.
          shell.runtime().spawn_blocking_detached(
              [url = product_notify_url(settings->base_url, settings->function), event = args.event_type,
               body = util::to_compact(message), anon = settings->anon_key, key = settings->api_key,
               timeout = deps.timeout] { post(url, event, body, anon, key, timeout); });
        };
        // The returned task covers the gathering and the queuing of the post, not the post itself.
        return shell.runtime().spawn_blocking(std::move(work));
      },
      shell::AppParam{}, shell::Arg<std::string>{"eventType"}, shell::OptArg<std::string>{"selectedModel"},
      shell::OptArg<bool>{"doNotRemember"}, shell::OptArg<std::string>{"previousModel"}));
  return out;
}

}  // namespace corvane::analytics
