// The gateway's process-wide switches, kept outside any router state so that the Settings commands can change
// them and the listeners, request layers, waits and webhook deliveries can read them without holding a running
// gateway. All are initialised at program load and never torn down.
//
//   GATEWAY_ENABLED       the API's on/off switch as it applies now (listeners stop serving when it turns false)
//   WEBHOOKS_LIVE         whether webhook deliveries may go out
//   LISTENERS_BOUND       the loopback listener of the live generation is bound and serving
//   LAN_BOUND_GENERATION  the generation whose LAN listener is bound, 0 for none
//   CONFIG_GENERATION     +1 by every Settings command that changes the switches in memory, so that a reader of
//                         the settings file notices a change made while it was reading
//
// Also here: the last failure to bring a listener up, the allowed local webhook targets (readers share one
// immutable snapshot), and a weak link to the live gateway's tracker of uploaded imports.
//
// Concurrency: the switches are sequentially consistent atomics, read without a lock. The failure record and
// the tracker link are mutexes (the link is held while the tracker's own lock is taken: slot, then tracker);
// the allowlist is a read-write lock held only to copy the shared pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "gateway/lifecycle/api_state.h"
#include "gateway/lifecycle/config.h"
#include "shell/shell.h"

namespace corvane::gateway {

extern std::atomic<bool> GATEWAY_ENABLED;
extern std::atomic<bool> WEBHOOKS_LIVE;
extern std::atomic<bool> LISTENERS_BOUND;
extern std::atomic<std::uint64_t> LAN_BOUND_GENERATION;
extern std::atomic<std::uint64_t> CONFIG_GENERATION;

void set_gateway_enabled(bool on);

// The effective API state: true exactly when LISTENERS_BOUND and GATEWAY_ENABLED are both true now.
bool effective_api_enabled();

// How the publishers read the settings file (read_gateway_config; tests pass their own).
using ConfigReader = std::function<GatewayConfig()>;

// Stores the file's `enabled` in GATEWAY_ENABLED unless CONFIG_GENERATION moved while the file was read (a
// start-up that read an older file never overwrites a newer decision); answers GATEWAY_ENABLED afterwards.
bool publish_gateway_enabled(const ConfigReader& read = read_gateway_config);
// The same guard; stores `enabled && webhooks_enabled` in WEBHOOKS_LIVE.
void publish_webhooks_live(const ConfigReader& read = read_gateway_config);
// Stores the file's webhook_local_allowlist (no guard).
void publish_webhook_local_allowlist(const ConfigReader& read = read_gateway_config);

using Allowlist = std::shared_ptr<const std::vector<std::string>>;
// The stored list, or a new empty one when nothing was stored yet; never null.
Allowlist webhook_local_allowlist();
void set_webhook_local_allowlist(std::vector<std::string> hosts);

void record_bind_failure(ApiFailure failure);
void clear_bind_failure();
std::optional<ApiFailure> last_bind_failure();
// record_bind_failure, then broadcasts "integrations-api-state" with the effective state, persist_failed false.
void record_bind_failure_and_nudge(shell::EventEmitter& events, ApiFailure failure);

// A bind error as the Settings view shows it: address in use is `port_in_use`, retryable; anything else `other`,
// not retryable; the message is the error's text.
ApiFailure map_bind_err(const std::error_code& error);

// What the gateway asks of its upload tracker: the number of uploads it counts as live (reserved or committed).
class LiveImportTracker {
 public:
  virtual ~LiveImportTracker() = default;
  virtual std::uint32_t live_import_count() = 0;
};

void set_live_import_lifecycle(std::weak_ptr<LiveImportTracker> tracker);
// The live tracker's count; 0 when none was published or it is gone.
std::uint32_t live_import_count();

}  // namespace corvane::gateway
