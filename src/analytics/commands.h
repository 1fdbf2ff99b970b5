// Product analytics as the rest of the program sees it: the process-wide client slot that only the interface
// fills, the explicit opt-out, the two entry points for events, and the interface's 26 commands.
//
// Consent: until the interface calls `init_analytics` the slot is empty and nothing is sent; `identify_user` must
// follow before any event leaves the machine; `disable_analytics` revokes the client (no capture starts any
// more), empties the slot and marks analytics explicitly off. A build without a project key and host installs a
// client that drops everything, so `is_analytics_enabled` stays false and nothing is ever sent.
//
// `track_event` awaits (blocks for) one event and always succeeds; `track_event_best_effort` never fails or
// waits: unless analytics is turned off it starts a task on the installed runtime that waits up to 50 x 100 ms
// for an enabled client with an identified user, sends, and otherwise drops the event silently.
//
// Concurrency: any thread. The slot's lock is held only to copy, read or replace the client; the commands run as
// tasks and do their network work on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/client.h"
#include "analytics/config.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "util/result.h"
#include "util/usage_properties.h"

namespace corvane::analytics {

inline constexpr std::string_view CLIENT_NOT_INITIALIZED = "Analytics client not initialized";

// What `init_analytics` builds clients from and how long best-effort events wait; tests replace it.
struct AnalyticsSetup {
  std::function<AnalyticsConfig()> config;  // default: built_in_analytics_config
  ClientDeps client;
  std::chrono::milliseconds best_effort_interval{100};
  int best_effort_attempts = 50;
};
void set_analytics_setup(AnalyticsSetup setup);
// Empties the slot and clears the opt-out (process start, as tests need it).
void reset_analytics_state();
// The runtime that best-effort events run on (the application's, installed at start-up); null: the calling
// worker's runtime, else the event is dropped.
void install_analytics_runtime(shell::Runtime* runtime);

AnalyticsConfig enabled_analytics_config();
// The stored client, if any.
std::shared_ptr<AnalyticsClient> stored_client();
// The stored client when it is enabled and has a service client.
std::shared_ptr<AnalyticsClient> enabled_client();
// Explicitly off, or a stored client that is not enabled. An empty slot alone is not off.
bool analytics_turned_off();
bool is_analytics_enabled();

void init_analytics();
void disable_analytics();

// Blocking; succeeds for every event (an empty slot drops it silently).
util::Status track_event(std::string_view name, std::optional<util::UsageProperties> properties);
util::Status track_meeting_ended(const util::MeetingEndedValues& values);
// Fire and forget; never fails or blocks.
void track_event_best_effort(std::string name, util::UsageProperties properties);

std::vector<shell::CommandEntry> analytics_commands();

}  // namespace corvane::analytics
