/*
 * Wraps the route table's router so that a request passes the enabled gate first, and whatever
 * response comes back through the gate is counted before it is returned.
 */
#include "gateway/server/served_router.h"

#include "gateway/server/hardening.h"
#include "gateway/integrations/kill_switch.h"

namespace corvane::gateway {

analytics::OutcomeClass outcome_class(unsigned status) {
  // Tested before the 400 check, which would match too: 403 is denied, 404 failed.
  if (status == 401 || status == 403) return analytics::OutcomeClass::Denied;
  if (status >= 400) return analytics::OutcomeClass::Failed;
  return analytics::OutcomeClass::Ok;
}

void record_outcome(const GatewayResponse& response) {
  analytics::record_request_outcome(outcome_class(response.message.result_int()), response.denial);
}

shell::Task<GatewayResponse> ServedRouter::handle(GatewayRequest request) const {
  GatewayResponse response = co_await gateway_enabled_gate(router_, std::move(request));
  // Counted before the listener gets the response, so a client that has gone by then is counted
  // too.
  record_outcome(response);
  co_return response;
}

util::Result<ServedRouter> build_served_router(GatewayState state, RouterLayers layers) {
  if (!layers.hardening) layers.hardening = hardening_middleware;
  auto router = build_router(std::move(state), std::move(layers));
  if (!router) return util::fail(std::move(router.error()));
  return ServedRouter(std::move(*router));
}

}  // namespace corvane::gateway
