// The gateway's interface commands: `create_app_key` (arguments "name", "scopes", optional "reach"
// "computer"/"network" and "expiresInDays"), which mints an app key for Settings > Integrations. It answers
// {"consumer": the new key's snapshot record, "secret": the raw token, shown once} or rejects with the
// `IntegrationsError` JSON object; the new key is switched off until the user turns it on. On success it reports
// "automation_consumer_granted" (label "cli") and emits "integrations-consumers-changed" without payload.
// Runs as a task; its database work runs on the blocking pool.
//
// Beside it the consumer, pairing-window and audit commands of admin.h ("consumerId", "enabled", "scopes",
// "reach", "expiresInDays", "widenConsent", "minutes", "limit", "beforeId"; errors as the `IntegrationsError`
// object) and `deeplink_drain_launch_links` ("channel": "app"; answers null) of deeplink.h.
// `get_integrations_snapshot` answers the snapshot of integrations_snapshot.h as its JSON, or the
// `IntegrationsError` object; `get_gateway_config` answers the settings file's record (defaults when the file is
// missing or unreadable) and cannot fail. `gateway_commands` also lists the destination commands of
// destination_commands.h, the pairing decisions of pairing_commands.h and the AI-client set-up commands of
// mcp/commands.h.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "gateway/integrations/admin.h"
#include "gateway/integrations/integrations_error.h"
#include "gateway/auth/scope.h"
#include "gateway/integrations/snapshot.h"
#include "shell/dispatcher.h"

namespace corvane::gateway {

struct CreatedKey {
  snapshot::Consumer consumer;
  std::string secret;
};
util::OrderedJson to_json(const CreatedKey& key);

shell::Task<std::expected<CreatedKey, IntegrationsError>> create_app_key(shell::Shell& shell, std::string name,
                                                                         std::vector<std::string> scopes,
                                                                         std::optional<Reach> reach,
                                                                         std::optional<std::int64_t> expires_in_days);

// What the commands take from the Integrations snapshot and the door recompute, and the refresh timer; the
// defaults are `snapshot::consumer_view`, `recompute_doors` with the doors of a `fresh_snapshot`, and
// `schedule_pairing_window_refresh`.
struct IntegrationsSeams {
  admin::ConsumerRead read_consumer;
  admin::DoorsAfterChange doors_after_change;
  admin::RefreshScheduler schedule_refresh;
};
IntegrationsSeams default_integrations_seams();

std::vector<shell::CommandEntry> gateway_commands();
std::vector<shell::CommandEntry> gateway_commands(IntegrationsSeams seams);

}  // namespace corvane::gateway
