/*
 * Builds the health reply in two steps, a plain struct filled from process-wide values and its
 * JSON form, and computes it anew on each request.
 */
#include "gateway/routes/health.h"

#include "gateway/server_version.h"
#include "gateway/webhook_counters.h"

namespace corvane::gateway {

util::OrderedJson to_json(const HealthResponse& health) {
  util::OrderedJson out = util::OrderedJson::object();
  out["status"] = health.status;
  out["version"] = health.version;
  out["webhooks"]["events_dropped"] = health.webhooks.events_dropped;
  out["webhooks"]["deliveries_failed"] = health.webhooks.deliveries_failed;
  return out;
}

HealthResponse current_health() {
  HealthResponse health;
  health.version = server_version();
  // The counters are loaded one after the other, so a change between the two loads can show in one
  // figure only.
  health.webhooks.events_dropped = DROPPED_WEBHOOK_EVENTS.load();
  health.webhooks.deliveries_failed = DELIVERIES_FAILED.load();
  return health;
}

MethodRoute health_route(Method method) {
  return {method, [](RequestContext&) -> shell::Task<HandlerResult> {
            co_return json_response(http::status::ok, util::to_compact(to_json(current_health())));
          }};
}

}  // namespace corvane::gateway
