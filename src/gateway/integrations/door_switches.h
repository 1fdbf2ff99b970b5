// The switches of Settings > Integrations as functions of the current settings record and a persist function
// (the commands pass the settings file's record under CONFIG_WRITE_LOCK and `write_gateway_config`): each returns
// the new record or an `IntegrationsError`. What must happen under the lock happens here too: the runtime flags
// (CONFIG_GENERATION + 1 with every change of GATEWAY_ENABLED or WEBHOOKS_LIVE), the pending undo of the API
// switch, the process-wide local webhook targets and the analytics events. Engine control, the door announcement
// and the snapshot are the commands' after-steps (commands.cpp).
//
// A failed save changes nothing, except where it leaves the API off for this run (switched off, or an undo back
// to off): that answers persist_failed "Off now, but the change could not be saved. Corvane will start the API
// again next launch.", every other failed save persist_failed "The change could not be saved, so nothing changed.".
// Concurrency: call under CONFIG_WRITE_LOCK; the flags are atomics and the undo slot has its own mutex.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/lifecycle/config.h"
#include "gateway/integrations/integrations_error.h"
#include "gateway/integrations/snapshot.h"
#include "util/time_format.h"

namespace corvane::gateway {

// The door a manual closer acts on ("lan", "webhooks").
enum class DoorKind { Lan, Webhooks };

inline constexpr std::string_view PERSIST_FAILED_OFF =
    "Off now, but the change could not be saved. Corvane will start the API again next launch.";
inline constexpr std::string_view PERSIST_FAILED_UNCHANGED = "The change could not be saved, so nothing changed.";

struct ApiSwitched {
  GatewayConfig config;
  snapshot::UndoToken undo;
};

// `enabled` set and saved; then (unless switching on failed to save) CONFIG_GENERATION + 1, GATEWAY_ENABLED,
// WEBHOOKS_LIVE = enabled ∧ webhooks_enabled and "automation_enabled_changed" (surface "ui"); after a successful
// save a new pending undo of the previous enabled, lan_off and webhooks_off, valid until `now` + 8 s.
std::expected<ApiSwitched, IntegrationsError> set_api_enabled_impl(const GatewayConfig& current, bool enabled,
                                                                   const ConfigSaver& persist, util::TimePoint now);

// `lan_enabled` set and saved; door "http" reported.
std::expected<GatewayConfig, IntegrationsError> set_lan_enabled_impl(const GatewayConfig& current, bool enabled,
                                                                     const ConfigSaver& persist);
// `deeplink_enabled` set and saved; door "deeplink" reported.
std::expected<GatewayConfig, IntegrationsError> set_deeplink_enabled_impl(const GatewayConfig& current, bool enabled,
                                                                          const ConfigSaver& persist);
// `webhooks_enabled` set and saved; door "webhooks" reported; CONFIG_GENERATION + 1, GATEWAY_ENABLED = enabled and
// WEBHOOKS_LIVE = enabled ∧ webhooks_enabled of the new record.
std::expected<GatewayConfig, IntegrationsError> set_webhooks_enabled_impl(const GatewayConfig& current, bool enabled,
                                                                          const ConfigSaver& persist);
// `lan_off` or `webhooks_off` set and saved; door "http" or "webhooks" reported open = !off.
std::expected<GatewayConfig, IntegrationsError> set_door_off_impl(const GatewayConfig& current, DoorKind door, bool off,
                                                                  const ConfigSaver& persist);

// One "host:port" entry as the list keeps it (trimmed, lower case), or invalid_host_port "Enter host:port, e.g.
// 127.0.0.1:5678" (no ":", a port that is not 1 to 65535 in decimal with an optional "+", an empty host), or
// target_never_allowed "Link-local and metadata addresses can never be allowed." (an address webhooks may never
// reach, even when listed).
std::expected<std::string, IntegrationsError> normalize_local_target(std::string_view entry);
// Every entry normalised, in order; the first bad one or repeat (target_already_allowed "That target is already
// allowed") ends it with nothing saved; after a successful save the process-wide list is replaced.
std::expected<GatewayConfig, IntegrationsError> set_webhook_local_targets_impl(const GatewayConfig& current,
                                                                               const std::vector<std::string>& targets,
                                                                               const ConfigSaver& persist);

// The pending undo used up (matching_undo), `enabled`, `lan_off`, `webhooks_off` restored and saved; then (unless
// restoring an API that was on failed to save) CONFIG_GENERATION + 1, GATEWAY_ENABLED = the saved value and
// WEBHOOKS_LIVE = saved ∧ webhooks_enabled.
std::expected<GatewayConfig, IntegrationsError> undo_impl(const GatewayConfig& current, std::string_view token,
                                                          util::TimePoint now, const ConfigSaver& persist);

}  // namespace corvane::gateway
