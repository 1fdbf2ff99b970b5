// One webhook delivery, from the destination check to the recorded outcome. `deliver_event` resolves the
// subscription's host once (on a thread of its own, raced with a time limit), refuses it when any resolved address
// is forbidden and not opened by the local allowlist (guard.h), and pins the host to the first address in a
// client of its own (no redirects, a total limit per attempt, certificates checked). It then records a
// "pending" row, signs the envelope once (one timestamp, body and signature for every attempt; the body's
// "delivery_id" is the row id) and posts it: once for "at-most-once", else once more than the schedule has
// waits. Before each attempt, with and without a permit of DELIVERY_SEMAPHORE, it checks again that egress is
// live, that the pinned address is still permitted by the allowlist of that moment and that the owner's client
// is on; a failing check ends the row "skipped". The response's head decides (2xx success); its body is never
// read. Outcomes, counts, logs and usage events are all handled here: nothing is returned to the caller but
// `deliver_one`'s row id.
//
// Row end states: "success", "failed" (every attempt failed; counted), "skipped" (not counted), "blocked"
// (unresolvable or forbidden destination; 0 attempts, counted).
// Concurrency: a task on the runtime; database work and posts run on the blocking pool. DELIVERY_SEMAPHORE
// (32, process-wide) bounds resolutions and posts in flight, never held across a wait between attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.h"
#include "gateway/lifecycle/event_bus.h"
#include "gateway/integrations/switches.h"
#include "gateway/webhooks/guard.h"
#include "gateway/webhooks/store.h"
#include "net/http_client.h"
#include "shell/async_semaphore.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::gateway::webhooks::delivery {

inline shell::AsyncSemaphore DELIVERY_SEMAPHORE{32};

using RetrySchedule = std::vector<std::chrono::milliseconds>;
// 1, 2, 4, 8 and 16 seconds.
RetrySchedule fanout_schedule();

// Blocking resolution of a host (no brackets) and port; runs on a thread of its own, let go of when it outlasts
// the look-up's limit (util/let_go.h's rule: it may touch only what it owns).
using Resolver = std::function<util::Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
util::Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port);

// The program's values when left alone; tests shorten the limits and the waits.
struct DeliveryOptions {
  Resolver resolve;                                // system_resolve
  std::chrono::milliseconds dns_timeout{5000};
  std::chrono::milliseconds attempt_timeout{5000};
  std::function<shell::Task<void>(std::chrono::milliseconds)> wait;  // between attempts: a runtime timer
};

// The options registered in the shell's state (tests register a resolver and shorter limits there); the program's
// values when none is registered.
DeliveryOptions registered_options(shell::Shell& shell);

// Resolves `host` (no brackets) and `port` on a thread of its own (never the blocking pool, whose stop would wait
// for a name server that does not answer), raced with `options.dns_timeout`: the addresses,
// or "dns resolution timed out after 5s", "dns resolution failed: …", "dns resolution returned no addresses".
shell::Task<std::expected<std::vector<IpAddress>, std::string>> bounded_dns(shell::Runtime& runtime, std::string host,
                                                                            std::uint16_t port,
                                                                            DeliveryOptions options);

// The name check of a new subscription: the URL's host and port (the scheme's default when none is written)
// resolved within the time limit while one permit of DELIVERY_SEMAPHORE is held. False only when a resolved
// address is forbidden and not opened by `allowlist`; a URL without host or port and a failed or timed-out lookup
// pass (the delivery judges the destination again).
shell::Task<bool> registration_dns_precheck(shell::Runtime& runtime, std::string url, Allowlist allowlist,
                                            DeliveryOptions options);

// Egress is live: GATEWAY_ENABLED, WEBHOOKS_LIVE and LISTENERS_BOUND all set now.
bool egress_live();

struct Pinned {
  IpAddress address;
  std::shared_ptr<net::HttpClient> client;
  std::string url;  // the canonical form of the checked URL (webhooks/target.h): the only text ever posted to
};
// The reason text on failure ("invalid url: …", "dns resolution timed out after 5s", "resolved IP … is …").
shell::Task<std::expected<Pinned, std::string>> resolve_and_pin(shell::Runtime& runtime, std::string url,
                                                                 Allowlist allowlist, DeliveryOptions options);

shell::Task<void> deliver_event(shell::Runtime& runtime, database::Pool pool, store::WebhookRow row,
                                GatewayEvent event, RetrySchedule schedule, Allowlist allowlist,
                                DeliveryOptions options = {});

// "webhook.test" style deliveries: the event built from the scalars, run to its end; the delivery row's id, none
// when no row was written (egress off, or the row could not be inserted).
GatewayEvent event_from_scalars(std::string name, std::optional<std::string> resource_id,
                                std::optional<std::string> message, std::optional<bool> still_recording);
shell::Task<std::optional<std::string>> deliver_one(shell::Runtime& runtime, database::Pool pool,
                                                    store::WebhookRow row, std::string name,
                                                    std::optional<std::string> resource_id,
                                                    std::optional<std::string> message,
                                                    std::optional<bool> still_recording, RetrySchedule schedule,
                                                    Allowlist allowlist, DeliveryOptions options = {});

}  // namespace corvane::gateway::webhooks::delivery
