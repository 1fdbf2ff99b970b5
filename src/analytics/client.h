// The analytics client: turns one event into one capture request to the analytics service, for the identified
// user only. No batching, no retry, no queue on disk.
//
// The pipeline of one event (`track_event_outcome`): dropped (not delivered) when the client has no service
// client (its settings are not enabled) or no user is identified yet (a warning; the limiter is not asked); then
// the rate limiter; an hourly clip report due is sent first, nested, and handed back when it is not delivered;
// then "app_version", and "session_id" / "session_duration" while a session is open, replace the caller's
// values; sensitive keys are removed; the capture is one POST of {"api_key","event","$distinct_id","properties"}
// to "<host>/i/v0/e/" with a 30 s limit, and any answer of the service counts as delivered. Every outcome is a
// success: `delivered` only says whether the event reached the service; failures are logged, never returned.
//
// Revocation (`revoke_dispatches`, used when the user turns analytics off) is final: a capture that has not
// started is dropped, one already on its way completes.
//
// Concurrency: any number of events at once, from any threads. The calls block for the network: asynchronous
// callers run them on the runtime's blocking pool. Locks are held only to copy or replace a value and to start a
// capture (which revocation takes too).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/config.h"
#include "analytics/event_properties.h"
#include "analytics/limiter.h"
#include "util/result.h"
#include "util/time_format.h"
#include "util/usage_properties.h"

namespace corvane::analytics {

inline constexpr std::string_view CAPTURE_PATH = "/i/v0/e/";
inline constexpr std::chrono::seconds CAPTURE_TIMEOUT{30};

struct UserSession {
  std::string session_id;  // "session_" and a random version-4 UUID
  std::string user_id;
  util::TimePoint start_time;
  bool is_active = true;
};

// What a client reaches outside itself; unset members use the process's own.
struct ClientDeps {
  std::shared_ptr<Limiter> limiter;             // default: process_limiter()
  std::function<util::TimePoint()> utc_now;     // default: util::now_utc
  std::chrono::milliseconds capture_timeout = CAPTURE_TIMEOUT;
};

class AnalyticsClient {
 public:
  static std::shared_ptr<AnalyticsClient> create(AnalyticsConfig config, ClientDeps deps = {});
  ~AnalyticsClient();
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  const AnalyticsConfig& config() const { return config_; }
  // True when the settings are enabled and the capture service could be set up.
  bool has_service_client() const;

  util::Result<bool> track_event_outcome(std::string_view name, std::optional<util::UsageProperties> properties);
  util::Status track_event(std::string_view name, std::optional<util::UsageProperties> properties);
  util::Status track_meeting_ended(const util::MeetingEndedValues& values);

  // Stores the user (only with a service client) and sends "$identify" without the limiter or session
  // properties; never fails.
  void identify(std::string user_id, std::optional<util::UsageProperties> properties);
  std::optional<std::string> user_id() const;

  // Opens a new session (replacing any) and answers its id; no event is sent.
  std::string start_session(std::string user_id);
  void end_session();
  bool has_session() const;

  void revoke_dispatches();

 private:
  struct Service;
  enum class Capture { Revoked, Sent, Failed };

  AnalyticsClient(AnalyticsConfig config, ClientDeps deps);
  bool deliver(std::string_view name, std::optional<util::UsageProperties> properties);
  Capture capture_before_revocation(std::string_view event, const std::string& distinct_id,
                                    const util::UsageProperties& properties, std::string& error);

  AnalyticsConfig config_;
  ClientDeps deps_;
  std::unique_ptr<Service> service_;
  mutable std::mutex user_mutex_;
  std::optional<std::string> user_id_;
  mutable std::mutex session_mutex_;
  std::optional<UserSession> session_;
  std::mutex revoke_mutex_;
  bool dispatches_revoked_ = false;
};

}  // namespace corvane::analytics
