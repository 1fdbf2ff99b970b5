// Which of the gateway's three doors are open right now: the loopback API, the local-network listener and the
// outgoing webhooks. A door is open while the gateway serves and somebody actually holds it: an unexpired network
// credential or a device waiting in the pairing window (local network), a webhook subscription with a live owner
// credential (webhooks). Nothing is kept: every answer is computed from the settings, two runtime switches and the
// database at the moment of asking; a derived state is announced through a `DoorSink`.
//
// Errors: none reach the caller. A failed query or pairing lookup is a debug line and counts as no holder or a
// closed window; an expiry that is not RFC 3339 counts as expired.
// Concurrency: no lock of its own; the switches are read with acquire loads and may change meanwhile, so the
// result is a best-effort picture of one moment. The database calls are synchronous (call from a blocking worker).
#pragma once

#include <string_view>

#include "database/pool.h"
#include "gateway/lifecycle/config.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/time_format.h"

namespace corvane::gateway::doors {

inline constexpr std::string_view DOORS_CHANGED_EVENT = "integrations-doors-changed";
inline constexpr std::string_view AUTOMATION_DOOR_CHANGED_EVENT = "automation-door-changed";

// Live network credentials ("network-consumer") and subscriptions with a live owner ("subscription"): each query
// answers the `expires_at` of every candidate credential of a consumer switched on and not revoked.
extern const std::string_view NETWORK_CONSUMER_QUERY;
extern const std::string_view SUBSCRIPTION_QUERY;

struct DoorInputs {
  bool engine_up = false;  // LISTENERS_BOUND and GATEWAY_ENABLED
  bool lan_off = false;
  bool webhooks_off = false;
  bool live_network_consumer = false;
  bool pairing_pending = false;
  bool live_subscription = false;
};

// The derived state; JSON {"loopback", "lan", "webhooks"}.
struct Doors {
  bool loopback = false;
  bool lan = false;
  bool webhooks = false;
  bool operator==(const Doors&) const = default;
};
util::OrderedJson to_json(const Doors& doors);

// LISTENERS_BOUND, and only when it is set GATEWAY_ENABLED (acquire loads).
bool engine_up();

// Whether a row of `query` is a live holder at `now`: a NULL expiry (never expires) or one strictly later than
// `now`; unparsable expiries are skipped. A failing query logs "doors: {label} lookup failed (…); treating it as
// absent" and answers false.
bool has_live_holder(const database::Pool& pool, std::string_view query, std::string_view label, util::TimePoint now);

// The facts at `now`, the two manual switches copied from `config`.
DoorInputs gather_inputs(const database::Pool& pool, const GatewayConfig& config, util::TimePoint now);

// The door rule, with `serving` in place of the gathered engine_up: loopback = serving; lan = serving, not
// lan_off, and a live network consumer or a pending pairing; webhooks = serving, not webhooks_off, and a live
// subscription.
Doors derive(const DoorInputs& inputs, bool serving);

class DoorSink {
 public:
  virtual ~DoorSink() = default;
  virtual void emit_doors_changed(const Doors& doors) = 0;
};

// Emits "integrations-doors-changed", then "automation-door-changed", both with the door state, to every window;
// failures are dropped, and every call announces (no memory of the last state).
class AppDoorSink final : public DoorSink {
 public:
  explicit AppDoorSink(shell::EventEmitter& events) : events_(&events) {}
  void emit_doors_changed(const Doors& doors) override;

 private:
  shell::EventEmitter* events_;
};

}  // namespace corvane::gateway::doors
