/*
 * Sends analytics events one at a time, each as a blocking HTTP request on the calling thread. The
 * tracking calls end in deliver, which checks for a service and a user, asks the limiter, adds the
 * app version and session values, and hands the sanitized properties to capture_before_revocation;
 * identify takes a shorter way to the same place. User, session and revocation flag each have
 * their own mutex, and none of them is held during the request. Without a usable configuration no
 * service exists and events are dropped.
 */
#include "analytics/client.h"

#include <algorithm>
#include <utility>

#include "net/http_client.h"
#include "util/json.h"
#include "util/log.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace corvane::analytics {
namespace {

constexpr std::string_view kLogTarget = "corvane::analytics::analytics";
constexpr std::string_view LIBRARY_NAME = "corvane-zyle";

// Trailing slashes go because the path brings its own: "host//" becomes "host/i/v0/e/".
std::string capture_url(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + std::string(CAPTURE_PATH);
}

}  // namespace

// The analytics service's single-event capture interface over the program's HTTP client.
struct AnalyticsClient::Service {
  std::shared_ptr<net::HttpClient> http;
  std::string url;
  std::string api_key;

  // The property as a JSON string; refused when the key or the value is not valid UTF-8.
  static util::Status add_property(util::OrderedJson& out, const std::string& key, const std::string& value) {
    if (!util::is_valid_utf8(key)) return util::fail("property key is not valid UTF-8");
    if (!util::is_valid_utf8(value)) return util::fail("property value is not valid UTF-8");
    out[key] = value;
    return util::ok();
  }

  util::Status capture(std::string_view event, const std::string& distinct_id, util::OrderedJson properties) {
    properties["$lib"] = std::string(LIBRARY_NAME);
    properties["$lib_version"] = std::string(app_version());
    util::OrderedJson body = util::OrderedJson::object();
    body["api_key"] = api_key;
    // An event name or user id with invalid UTF-8 is converted lossily and still sent, whereas a
    // property with invalid UTF-8 is refused.
    body["event"] = util::utf8_lossy(event);
    body["$distinct_id"] = util::utf8_lossy(distinct_id);
    body["properties"] = std::move(properties);
    net::HttpRequest request;
    request.method = net::HttpMethod::Post;
    request.url = url;
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = util::to_compact(body);
    auto answer = http->send(request);
    // Only an error from send itself counts as a failure; the status of an answer is not looked at
    // here.
    if (!answer) return util::fail(answer.error().message);
    return util::ok();
  }
};

std::shared_ptr<AnalyticsClient> AnalyticsClient::create(AnalyticsConfig config, ClientDeps deps) {
  return std::shared_ptr<AnalyticsClient>(new AnalyticsClient(std::move(config), std::move(deps)));
}

AnalyticsClient::AnalyticsClient(AnalyticsConfig config, ClientDeps deps)
    : config_(std::move(config)), deps_(std::move(deps)) {
  // The defaults are filled in before the early return, because start_session calls utc_now even
  // on a client without a service.
  if (!deps_.limiter) deps_.limiter = process_limiter();
  if (!deps_.utc_now) deps_.utc_now = util::now_utc;
  if (!config_.enabled || config_.api_key.empty() || !config_.host) return;
  net::HttpLimits limits;
  limits.total_timeout = deps_.capture_timeout;
  // Connecting may not take longer than the whole request: a capture timeout of 2 s also lowers a
  // longer connect limit to 2 s.
  limits.connect_timeout = std::min(limits.connect_timeout, deps_.capture_timeout);
  auto http = net::HttpClient::create(limits);
  if (!http) {
    CZ_ERROR("❌ [Analytics] Failed to create the capture client: {}", http.error());
    return;
  }
  service_ = std::make_unique<Service>(Service{std::move(*http), capture_url(*config_.host), config_.api_key});
}

// Defined here because destroying service_ needs the complete Service type, which the header only
// declares.
AnalyticsClient::~AnalyticsClient() = default;

bool AnalyticsClient::has_service_client() const { return service_ != nullptr; }

util::Result<bool> AnalyticsClient::track_event_outcome(std::string_view name,
                                                        std::optional<util::UsageProperties> properties) {
  return deliver(name, std::move(properties));
}

// An event that was dropped or failed to send still gives ok, since deliver reports it as false
// and not as an error.
util::Status AnalyticsClient::track_event(std::string_view name, std::optional<util::UsageProperties> properties) {
  auto outcome = track_event_outcome(name, std::move(properties));
  if (!outcome) return util::fail(outcome.error());
  return util::ok();
}

util::Status AnalyticsClient::track_meeting_ended(const util::MeetingEndedValues& values) {
  return track_event("meeting_ended", util::meeting_ended_properties(values));
}

bool AnalyticsClient::deliver(std::string_view name, std::optional<util::UsageProperties> properties) {
  if (!service_) {
    CZ_DEBUG("Analytics client not initialized, skipping event '{}'", name);
    return false;
  }
  const std::optional<std::string> distinct_id = user_id();
  if (!distinct_id) {
    CZ_WARN("⚠️ [Analytics] Attempted to track event '{}' before user identification", name);
    return false;
  }
  Limiter& limiter = *deps_.limiter;
  // A refused event ends here silently, before a due clip report is looked at. The key is taken
  // now because the properties are moved away further down.
  if (!limiter.admit(limiter_key(name, properties ? &*properties : nullptr))) return false;

  if (auto report = limiter.take_clip_report()) {
    // The report goes through this same method and meets the same checks, limiter included. It has
    // already been taken, so the nested call does not pick it up again; if it is not delivered, it
    // is put back for a later event.
    if (!deliver(CLIP_REPORT_EVENT, report->properties())) limiter.restore_clip_report(*report);
  }

  util::UsageProperties props = properties ? std::move(*properties) : util::UsageProperties{};
  insert_analytics_app_version(props);
  {
    std::lock_guard lock(session_mutex_);
    if (session_) {
      props["session_id"] = session_->session_id;
      const auto elapsed = deps_.utc_now() - session_->start_time;
      // Whole seconds, with the fraction cut off: 90.9 s is sent as "90".
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
      props["session_duration"] = std::to_string(seconds);
    }
  }
  // Runs after the last insertion, so the added values are sanitized too.
  props = sanitize_posthog_properties(std::move(props));

  std::string error;
  switch (capture_before_revocation(name, *distinct_id, props, error)) {
    case Capture::Revoked: return false;
    case Capture::Sent:
      CZ_INFO("✅ [Analytics] Successfully tracked event '{}' for user '{}'", name, *distinct_id);
      return true;
    case Capture::Failed: break;
  }
  CZ_ERROR("❌ [Analytics] Failed to capture event '{}': {}", name, error);
  return false;
}

AnalyticsClient::Capture AnalyticsClient::capture_before_revocation(std::string_view event,
                                                                    const std::string& distinct_id,
                                                                    const util::UsageProperties& properties,
                                                                    std::string& error) {
  util::OrderedJson json = util::OrderedJson::object();
  for (const auto& [key, value] : properties) {
    // A property that is refused is left out, and the event goes on without it.
    if (auto added = Service::add_property(json, key, value); !added) {
      CZ_WARN("Failed to add property {}: {}", util::utf8_lossy(key), added.error());
    }
  }
  {
    // Starting a capture and revoking exclude each other: once past this point the request goes out whatever a
    // revocation does meanwhile, and after a revocation no capture starts.
    std::lock_guard lock(revoke_mutex_);
    if (dispatches_revoked_) return Capture::Revoked;
  }
  // Runs outside the lock, so a revocation does not wait for the network. service_ must be set,
  // which both callers check.
  auto sent = service_->capture(event, distinct_id, std::move(json));
  if (sent) return Capture::Sent;
  error = sent.error();
  return Capture::Failed;
}

void AnalyticsClient::identify(std::string user_id, std::optional<util::UsageProperties> properties) {
  if (!service_) return;
  {
    std::lock_guard lock(user_mutex_);
    // Stored before the request, so the user stays identified even if sending fails or is revoked.
    // It is copied because the request below needs it too.
    user_id_ = user_id;
  }
  util::UsageProperties props = properties ? std::move(*properties) : util::UsageProperties{};
  insert_analytics_app_version(props);
  props = sanitize_posthog_properties(std::move(props));
  std::string error;
  if (capture_before_revocation("$identify", user_id, props, error) == Capture::Failed) {
    CZ_WARN("Failed to identify user: {}", error);
  }
}

std::optional<std::string> AnalyticsClient::user_id() const {
  std::lock_guard lock(user_mutex_);
  return user_id_;
}

// The session's user_id has no part in what is sent: deliver uses the identified user. A call
// during an open session starts the duration again from zero.
std::string AnalyticsClient::start_session(std::string user_id) {
  UserSession session{"session_" + util::random_uuid_v4(), std::move(user_id), deps_.utc_now(), true};
  std::string id = session.session_id;
  std::lock_guard lock(session_mutex_);
  session_ = std::move(session);
  return id;
}

void AnalyticsClient::end_session() {
  std::lock_guard lock(session_mutex_);
  session_.reset();
}

bool AnalyticsClient::has_session() const {
  std::lock_guard lock(session_mutex_);
  return session_.has_value();
}

void AnalyticsClient::revoke_dispatches() {
  std::lock_guard lock(revoke_mutex_);
  // Nothing sets this back to false; sending again takes a new client.
  dispatches_revoked_ = true;
}

}  // namespace corvane::analytics
