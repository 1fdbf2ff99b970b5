/*
 * Works out which doors (loopback, lan, webhooks) are open and announces them. gather_inputs
 * collects the facts from the runtime flags, the settings record and the database; derive combines
 * them without any lookups; the sink sends the result out as events. A failed lookup counts as
 * "nobody there", so it can close a door but not open one.
 */
#include "gateway/integrations/doors.h"

#include <fmt/format.h>

#include <atomic>

#include "gateway/pairing/pairing_store.h"
#include "gateway/integrations/switches.h"
#include "util/log.h"

namespace corvane::gateway::doors {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::doors";

// A macro because adjacent string literals join at compile time, which string_view constants do
// not. It keeps the rule for a live consumer identical in both queries.
#define CZ_LIVE_HOLDER_TAIL "gc.enabled = 1 AND gc.revoked_at IS NULL"

}  // namespace

// Both queries return the expiry instead of filtering on it, because has_live_holder compares it
// with the caller's `now`.
const std::string_view NETWORK_CONSUMER_QUERY =
    "SELECT gt.expires_at FROM gateway_tokens gt JOIN gateway_consumers gc ON gc.id = gt.consumer_id "
    "WHERE gt.is_revoked = 0 AND gt.reach = 'network' AND " CZ_LIVE_HOLDER_TAIL;
const std::string_view SUBSCRIPTION_QUERY =
    "SELECT gt.expires_at FROM webhook_subscriptions ws JOIN gateway_tokens gt ON gt.id = ws.owner_token_id "
    "JOIN gateway_consumers gc ON gc.id = gt.consumer_id WHERE gt.is_revoked = 0 AND " CZ_LIVE_HOLDER_TAIL;

#undef CZ_LIVE_HOLDER_TAIL

util::OrderedJson to_json(const Doors& doors) {
  util::OrderedJson out = util::OrderedJson::object();
  out["loopback"] = doors.loopback;
  out["lan"] = doors.lan;
  out["webhooks"] = doors.webhooks;
  return out;
}

// Both flags must hold: listeners that are still bound after the switch went off do not count as
// up.
bool engine_up() {
  if (!LISTENERS_BOUND.load(std::memory_order_acquire)) return false;
  return GATEWAY_ENABLED.load(std::memory_order_acquire);
}

bool has_live_holder(const database::Pool& pool, std::string_view query, std::string_view label, util::TimePoint now) {
  // The connection belongs to this lambda and is given back when it returns, before the dates are
  // checked.
  auto expiries = [&]() -> database::DbResult<std::vector<std::optional<std::string>>> {
    auto c = pool.acquire();
    if (!c) return std::unexpected(c.error());
    return (*c)->query<std::optional<std::string>>(query, std::vector<database::Value>{},
                                                   [](const database::Statement& s) { return s.get_opt_text(0); });
  }();
  if (!expiries) {
    CZ_DEBUG("doors: {} lookup failed ({}); treating it as absent", label, expiries.error().text());
    return false;
  }
  for (const auto& expiry : *expiries) {
    // A token without an expiry never runs out, so one such row settles the answer.
    if (!expiry) return true;
    auto at = util::parse_rfc3339(*expiry);
    // A date that cannot be parsed does not count as live, nor does one exactly equal to `now`.
    if (at && *at > now) return true;
  }
  return false;
}

DoorInputs gather_inputs(const database::Pool& pool, const GatewayConfig& config, util::TimePoint now) {
  DoorInputs inputs;
  inputs.engine_up = engine_up();
  inputs.lan_off = config.lan_off;
  inputs.webhooks_off = config.webhooks_off;
  inputs.live_network_consumer = has_live_holder(pool, NETWORK_CONSUMER_QUERY, "network-consumer", now);
  auto pending = pairing_store::list_pending_active(pool, pairing_store::REQUEST_LIFETIME, now);
  if (pending) {
    inputs.pairing_pending = !pending->empty();
  } else {
    CZ_DEBUG("doors: pending-pairing lookup failed ({}); treating the window as closed", pending.error().text());
  }
  inputs.live_subscription = has_live_holder(pool, SUBSCRIPTION_QUERY, "subscription", now);
  return inputs;
}

Doors derive(const DoorInputs& inputs, bool serving) {
  Doors doors;
  doors.loopback = serving;
  // A waiting pairing request is enough to open lan, even with no network token yet. With serving
  // true, lan_off false and one request pending, lan is open; setting lan_off closes it
  // regardless.
  doors.lan = serving && !inputs.lan_off && (inputs.live_network_consumer || inputs.pairing_pending);
  doors.webhooks = serving && !inputs.webhooks_off && inputs.live_subscription;
  return doors;
}

// One payload serves both events, so their listeners see the same state. The results are dropped:
// a failed first emit does not hold back the second.
void AppDoorSink::emit_doors_changed(const Doors& doors) {
  const auto payload = to_json(doors);
  (void)events_->emit(DOORS_CHANGED_EVENT, payload);
  (void)events_->emit(AUTOMATION_DOOR_CHANGED_EVENT, payload);
}

}  // namespace corvane::gateway::doors
