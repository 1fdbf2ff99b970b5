/*
 * Holds the two readers of the API switch: the gate tests it once per request before routing, and
 * the poll loops until it reads off.
 */
#include "gateway/integrations/kill_switch.h"

#include "gateway/integrations/switches.h"

namespace corvane::gateway {

shell::Task<GatewayResponse> gateway_enabled_gate(const Router& router, GatewayRequest request) {
  if (!GATEWAY_ENABLED.load(std::memory_order_acquire)) {
    co_return to_response(GatewayError::api_disabled(std::string(API_DISABLED_MESSAGE)));
  }
  co_return co_await router.handle(std::move(request));
}

shell::Task<void> shutdown_when_disabled(PollSleeper sleep) {
  while (GATEWAY_ENABLED.load(std::memory_order_acquire)) {
    // Calling an empty std::function would throw, hence the test.
    if (sleep) {
      co_await sleep(SHUTDOWN_POLL_INTERVAL);
    } else {
      co_await shell::sleep_for(SHUTDOWN_POLL_INTERVAL);
    }
  }
}

}  // namespace corvane::gateway
